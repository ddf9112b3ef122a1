#include <gtest/gtest.h>

#include "server/connection_gate.h"

namespace {

using server::ConnectionGate;
using server::ConnectionLimits;

TEST(ConnectionLimits, FollowTheDescriptorLimitUnlessGiven) {
  struct Case {
    ConnectionLimits wanted;
    std::optional<std::uint64_t> descriptors;
    std::size_t total, perClient;
  } cases[] = {
      {{}, 1024, 512, 64},  // half kept for fetches, files and pipes
      {{}, 1u << 20, (1u << 20) - 3072, ((1u << 20) - 3072) / 8},
      {{}, 40, 20, 16},                 // a client may always hold a few
      {{}, 8, 4, 4},                    // but never more than all
      {{}, std::nullopt, 16384, 2048},  // no descriptor limit (Windows)
      {{50, 0}, 1u << 20, 50, 16},
      {{50, 80}, 1u << 20, 50, 50},  // a client's limit is within the whole
      {{0, 7}, 1024, 512, 7},
  };
  for (const auto& c : cases) {
    const auto got = server::ResolveConnectionLimits(c.wanted, c.descriptors);
    EXPECT_EQ(got.total, c.total) << c.wanted.total << " " << c.descriptors.value_or(0);
    EXPECT_EQ(got.perClient, c.perClient) << c.wanted.total << " " << c.descriptors.value_or(0);
  }
}

TEST(ConnectionGate, IdleConnectionsAreAskedForBeforeAnyoneIsRefused) {
  ConnectionGate gate({4, 2});
  struct Step {
    const char* client;
    bool admitted;
    const char* reclaimFrom;  // "" for none
  } steps[] = {
      {"a", true, ""},
      {"a", true, "a"},   // at its own limit now: its idle ones make room for its next
      {"a", false, "a"},  // over it: refused
      {"b", true, ""},
      {"c", true, "a"},   // near the limit of all: the client holding the most gives way
      {"d", false, "a"},  // all taken
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.client);
    const auto a = gate.Admit(s.client);
    EXPECT_EQ(a.admitted, s.admitted);
    EXPECT_EQ(a.reclaimFrom, s.reclaimFrom);
    EXPECT_EQ(a.reclaim > 0, *s.reclaimFrom != '\0');
  }
  EXPECT_EQ(gate.Open(), 4u);
  EXPECT_EQ(gate.OpenBy("a"), 2u);
  EXPECT_EQ(gate.OpenBy("d"), 0u);
  gate.Release("a");
  EXPECT_EQ(gate.OpenBy("a"), 1u);
  EXPECT_TRUE(gate.Admit("d").admitted) << "a closed connection frees its place";
  gate.Release("b");
  gate.Release("b");  // one more than it holds changes nothing of the others
  EXPECT_EQ(gate.OpenBy("b"), 0u);
  EXPECT_EQ(gate.OpenBy("c"), 1u);
}

}  // namespace
