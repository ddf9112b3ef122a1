// Download throughput and peak memory of the upstream file downloader against `curl -o`, both
// fetching the same file from a local upstream in the same run.
//
//   bench_download_bench [work-dir]
//
// Each download runs in a child process so that its peak resident memory can be read on its own.
// Files are deleted after each run.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "checksum/digest.h"
#include "downloader/http/http_service.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr std::size_t kPiece = 1 << 20;

// The served content: one 1 MiB piece repeated.
const std::vector<char>& Piece() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kPiece);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
    return v;
  }();
  return p;
}

std::string Sha256Of(std::int64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::int64_t off = 0; off < size; off += kPiece) {
    EVP_DigestUpdate(ctx, Piece().data(), static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - off)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return checksum::digest::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// A minimal upstream: "/<size>.bin" answers <size> bytes of the repeated piece.
class Upstream {
 public:
  Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Upstream() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Loop() {
    while (!stopping_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) continue;
      std::thread([s = std::move(s)]() mutable { Serve(s); }).detach();
    }
  }
  static void Serve(tcp::socket& s) {
    std::string req;
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    while (req.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      req.append(buf.data(), n);
    }
    const auto slash = req.find('/');
    const std::int64_t size = std::stoll(req.substr(slash + 1));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(head), ec);
    for (std::int64_t off = 0; off < size && !ec; off += kPiece) {
      asio::write(s, asio::buffer(Piece().data(), static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - off))), ec);
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = 0;
};

// Runs `argv` in a child and reports its wall time, peak memory and exit status.
Run Child(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Child side: one download with the gateway's client settings.
int DownloadChild(const std::string& url, const std::string& dir, const std::string& type, const std::string& sum) {
  auto svc = downloader::http::New(downloader::http::PackageDownloadClientConfig(), webClient::kTLSClientType);
  downloader::Config cfg;
  cfg.URL = url;
  cfg.DownloadLocation = dir;
  cfg.KeepOriginalName = true;
  cfg.CheckSumType = checksum::GetType(type);
  cfg.CheckSum = sum;
  const auto r = svc->Download(cfg);
  if (r.Failed()) {
    std::cerr << "download failed: " << r.ErrorCode << " " << r.Error.Text() << "\n";
    return 1;
  }
  return 0;
}

Run Best(const std::vector<Run>& runs) {
  Run best = runs.front();
  for (const auto& r : runs) {
    if (r.status != 0) return r;
    if (r.seconds < best.seconds) best.seconds = r.seconds;
    best.maxRssKiB = std::max(best.maxRssKiB, r.maxRssKiB);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return DownloadChild(argv[2], argv[3], argv[4], argv[5]);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "download-bench";
  fs::create_directories(work);
  const std::string self = fs::canonical("/proc/self/exe").string();
  Upstream up;
  constexpr int kRepeats = 3;

  std::printf("%-10s %-34s %10s %10s %12s\n", "size", "case", "best s", "MiB/s", "peak RSS KiB");
  for (const std::int64_t size : {std::int64_t{10} << 20, std::int64_t{1} << 30}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(up.Port()) + "/" + std::to_string(size) + ".bin";
    const std::string sum = Sha256Of(size);
    const fs::path dir = work / "pkg";
    const fs::path curlFile = work / "curl.bin";
    const auto clean = [&] {
      fs::remove_all(dir);
      fs::remove(curlFile);
    };
    struct Case {
      std::string name;
      std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {"curl -o", {"curl", "-s", "-o", curlFile.string(), url}},
        {"downloader, no checksum", {self, "--child", url, dir.string(), "NONE", "-"}},
        {"curl -o && sha256sum", {"sh", "-c", "curl -s -o '" + curlFile.string() + "' '" + url + "' && sha256sum '" +
                                                  curlFile.string() + "' >/dev/null"}},
        {"downloader, SHA256 verified", {self, "--child", url, dir.string(), "SHA256", sum}},
    };
    std::vector<Run> results;
    for (const auto& c : cases) {
      std::vector<Run> runs;
      for (int i = 0; i < kRepeats; ++i) {
        clean();
        runs.push_back(Child(c.argv));
      }
      clean();
      const Run best = Best(runs);
      results.push_back(best);
      const double mib = static_cast<double>(size) / (1 << 20);
      std::printf("%-10s %-34s %10.3f %10.1f %12ld%s\n", size >= (1 << 30) ? "1 GiB" : "10 MiB", c.name.c_str(),
                  best.seconds, mib / best.seconds, best.maxRssKiB, best.status == 0 ? "" : "  FAILED");
    }
    std::printf("%-10s downloader/curl throughput: %.2fx without checksum, %.2fx with SHA256 (vs curl+sha256sum)\n\n",
                "", results[0].seconds / results[1].seconds, results[2].seconds / results[3].seconds);
  }
  fs::remove_all(work);
  return 0;
}
