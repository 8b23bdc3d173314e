# Filters: rows where a key equals a constant (and a range of keys) through
# loop -index and -where, against SQLite (in-memory table without an index,
# data loaded beforehand, only the query timed) and plain Tcl (lsearch over
# a list of the keys), at 1M and 10M rows.  Also the same condition written
# so that it goes to the expression engine row by row, and the fastest form
# there was before the native path (isectmap against a one-row view).
#
# Every line prints the best of a few runs and the ratio engine/peer; the
# answers (the matching row numbers) are checked to agree first.
#
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/filter.tcl ?rows ...? ?-runs n?
package require tavrel
package require sqlite3

set sizes {}
set runs 3
for {set i 0} {$i < [llength $argv]} {incr i} {
    if {[lindex $argv $i] eq "-runs"} { set runs [lindex $argv [incr i]] } else { lappend sizes [lindex $argv $i] }
}
if {$sizes eq {}} { set sizes {1000000 10000000} }

proc best {script} {
    global runs
    set best {}
    for {set i 0} {$i < $runs} {incr i} {
        set us [lindex [time {set r [uplevel 1 $script]} 1] 0]
        if {$best eq {} || $us < $best} { set best $us }
    }
    return [list $best $r]
}
proc ms {us} { format %9.2f [expr {$us / 1000.0}] }
proc line {label us peer} {
    set ratio [expr {$peer eq {} ? "" : [format "  (%.2fx)" [expr {double($us) / $peer}]]}]
    puts [format "  %-46s %s ms%s" $label [ms $us] $ratio]
}
proc agree {what a b} {
    if {[lsort -integer $a] ne [lsort -integer $b]} { error "$what: answers differ" }
}

foreach n $sizes {
    # Keys 0 .. 99999 in a scrambled order: 4242 matches n/100000 rows.
    set keys {}
    for {set i 0} {$i < $n} {incr i} { lappend keys [expr {($i * 7919 + 13) % 100000}] }
    set v [tavrel data [tavrel mdef {k:I}] [tavrel coerce $keys I]]
    sqlite3 db :memory:
    db eval {CREATE TABLE t(k INTEGER)}
    db transaction { foreach k $keys { db eval {INSERT INTO t VALUES($k)} } }

    puts "rows: $n"
    lassign [best {db eval {SELECT rowid - 1 FROM t WHERE k = 4242}}] tSql want
    lassign [best {tavrel loop $v -index {$(k) == 4242}}] tIdx got
    agree "index" $got $want
    lassign [best {tavrel loop $v -where {$(k) == 4242}}] tWhere w
    if {[tavrel size $w] != [llength $want]} { error "where: answers differ" }
    lassign [best {lsearch -all -exact -integer $keys 4242}] tTcl tclRows
    agree "lsearch" $tclRows $want
    lassign [best {tavrel isectmap $v [tavrel def {k:I} {4242}]}] tIsect isect
    agree "isectmap" $isect $want
    line "SQLite  WHERE k = 4242" $tSql {}
    line "loop -index {\$(k) == 4242}" $tIdx $tSql
    line "loop -where {\$(k) == 4242} (a view)" $tWhere $tSql
    line "isectmap against a one-row view" $tIsect $tSql
    line "plain Tcl lsearch -all -integer" $tTcl $tSql

    lassign [best {db eval {SELECT rowid - 1 FROM t WHERE k >= 4000 AND k < 4100 OR k = 77}}] tSql2 want2
    lassign [best {tavrel loop $v -index {$(k) >= 4000 && $(k) < 4100 || $(k) == 77}}] tIdx2 got2
    agree "range" $got2 $want2
    line "SQLite  k >= 4000 AND k < 4100 OR k = 77" $tSql2 {}
    line "loop -index, the same condition" $tIdx2 $tSql2

    if {$n <= 1000000} {  # row by row through expr: slow at 10M
        set runs0 $runs
        set runs 1
        lassign [best {tavrel loop $v -index {$(k) == 4242 && 1}}] tExpr slow
        set runs $runs0
        agree "expr" $slow $want
        line "loop -index per row through expr" $tExpr $tSql
    }
    db close
    unset keys v w isect
}
