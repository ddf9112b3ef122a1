#!/usr/bin/env python3
# Adds N records to the gateway's database for the start-up benchmarks: copies of a hosted row
# under other checksums and locations, a third of them hosted, a tenth blacklisted, the rest
# removed; no files stand behind them.
#   add-catalogue-records.py <database> <N>
import sqlite3, sys

db, n = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(db)
cols = [r[1] for r in con.execute("PRAGMA table_info(package_details)")]
model = con.execute("SELECT * FROM package_details ORDER BY status = 'Downloaded' DESC LIMIT 1").fetchone()
if model is None:
    sys.exit("no record to copy in " + db)
row = dict(zip(cols, model))


def rows():
    for i in range(n):
        r = dict(row)
        sum_ = f"{i:064x}"
        r["checksum"] = sum_
        r["file_location"] = row["file_location"].replace(row["checksum"], sum_)
        r["requested_url"] = f"http://updates.example.test/product-{i}/setup.msi"
        r["status"] = "Blacklisted" if i % 10 == 0 else ("Downloaded" if i % 3 == 0 else "DoesNotExists")
        r["deleted"] = 0 if r["status"] == "Downloaded" else 1
        yield tuple(r[c] for c in cols)


con.executemany(f"INSERT INTO package_details ({','.join(cols)}) VALUES ({','.join('?' * len(cols))})", rows())
con.commit()
