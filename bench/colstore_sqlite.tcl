# SQLite's side of colstore.tcl: an in-memory database (Tcl binding).
package require sqlite3

proc load {n} {
    sqlite3 db :memory:
    # The generator's function of the row number, in SQL.
    set x {((i * 48271 + SEED * 12345 + 1) % 2147483647)}
    foreach seed {1 2 3 4 6} {
        set mix [string map [list SEED $seed] $x]
        set h($seed) "(($mix * $mix + $seed) % 2147483647)"
    }
    set wide [expr {10 * $n}]
    set tenth [expr {$n / 10}]
    db eval "
        CREATE TABLE t (k INTEGER, a INTEGER, s TEXT, c INTEGER, d INTEGER);
        CREATE TABLE u (a INTEGER, s TEXT);
        CREATE TABLE b (k INTEGER PRIMARY KEY, w INTEGER);
        WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < $n - 1)
        INSERT INTO t SELECT $h(1) % 100000, ($h(2) % $wide) % 1000, printf('k%x', $h(2) % $wide),
                             ($h(3) % $tenth) % 1000, ($h(3) % $tenth) / 1000 FROM r;
        WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < $n - 1)
        INSERT INTO u SELECT ($h(4) % $wide) % 1000, printf('k%x', $h(4) % $wide) FROM r;
        WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 99999)
        INSERT INTO b SELECT 2 * i, $h(6) % 1000 FROM r;
        CREATE INDEX u_as ON u (a, s);
        ATTACH ':memory:' AS kas;
        CREATE TABLE kas.t AS SELECT k, a, s FROM main.t ORDER BY rowid;
    "
    # Rows of u are found through the index (built with the data): without
    # it every row of t scans u.
    db backup kas $::openFile
    db eval {
        ATTACH ':memory:' AS sub;
        CREATE TABLE sub.t AS SELECT (rowid - 1) / 10 AS g, k, a, s FROM kas.t ORDER BY rowid;
    }
    db backup sub $::openSubFile
    db eval {DETACH sub}
}

proc run_sort {} { db eval {SELECT rowid - 1 FROM t ORDER BY a, s, rowid} }
proc check_sort {r} { orderSum $r }
proc run_distinct {} { db eval {SELECT DISTINCT c, d FROM t} }
proc check_distinct {r} { pairSum $r }
proc run_intersect {} { db eval {SELECT rowid - 1 FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND u.s = t.s)} }
proc check_intersect {r} { rowsSum $r }
proc run_except {} { db eval {SELECT rowid - 1 FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND u.s = t.s)} }
proc check_except {r} { rowsSum $r }
proc run_group {} { db eval {SELECT k, count(*) FROM t GROUP BY k} }
proc check_group {r} { groupSum $r }
proc run_join {} { db eval {SELECT count(*), sum(w) FROM t JOIN b USING (k)} }
proc check_join {r} { set r }
proc run_filter {} { db eval {SELECT rowid - 1 FROM t WHERE k = 4242} }
proc check_filter {r} { lrange [rowsSum $r] 0 1 }
# Opens a saved database and reads its first value.
proc openFirst {file} {
    sqlite3 db2 $file -readonly 1
    set first [db2 onecolumn {SELECT s FROM t LIMIT 1}]
    db2 close
    set first
}
proc run_open {} { openFirst $::openFile }
proc check_open {r} { set r }
proc run_opensub {} { openFirst $::openSubFile }
proc check_opensub {r} { set r }
proc before_save {} { file delete $::saveFile }
proc run_save {} { db backup kas $::saveFile }
proc check_save {r} { db onecolumn {SELECT count(*) FROM kas.t} }
