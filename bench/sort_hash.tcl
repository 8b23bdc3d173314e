# Sorting, distinct rows, intersect/except and aggregates: the engine against
# SQLite (in-memory database, data loaded beforehand, only the query timed)
# and plain Tcl (lsort, dict), on the same data built once.
#
# Each line prints the best time of a few runs for every system, the
# ratios engine/SQLite and engine/Tcl (below 1 means the engine is
# faster), and the peak memory each system added while running the query
# (peak RSS during the runs minus RSS before them).
#
# Every system produces the same answer in its natural form: row numbers
# (sortmap, rowid, lsort -indices) for the sort and the set operators, the
# distinct rows' first row numbers or rows, the aggregate values.  The
# script checks that the answers agree before printing a line.
#
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/sort_hash.tcl ?rows? ?aggregateRows? ?runs?
# Large blocks are mapped and unmapped by malloc (instead of being kept on
# its heap once freed) so that the peak RSS of each query shows the memory
# that query took: the script runs itself again with that setting.
if {![info exists env(MALLOC_MMAP_THRESHOLD_)]} {
    set env(MALLOC_MMAP_THRESHOLD_) 131072
    exec [info nameofexecutable] [info script] {*}$argv >@ stdout 2>@ stderr
    exit
}
package require tavrel
package require sqlite3

set n [expr {[llength $argv] > 0 ? [lindex $argv 0] : 1000000}]
set nAgg [expr {[llength $argv] > 1 ? [lindex $argv 1] : 10000000}]
set runs [expr {[llength $argv] > 2 ? [lindex $argv 2] : 3}]

source [file join [file dirname [info script]] peak.tcl]

# Runs script $runs times at the caller's level; returns {best-µs peak-MB result}.
proc measure {script} {
    global runs
    set canPeak [resetPeak]
    set before [status VmRSS]
    set best {}
    for {set i 0} {$i < $runs} {incr i} {
        set us [lindex [time {set result [uplevel 1 $script]} 1] 0]
        if {$best eq {} || $us < $best} { set best $us }
        if {$i < $runs - 1} { unset result }
    }
    set peak [expr {$canPeak ? ([status VmHWM] - $before) / 1024.0 : -1}]
    return [list $best $peak $result]
}

proc ms {us} { format %8.1f [expr {$us / 1000.0}] }
proc mb {m} { expr {$m < 0 ? "    ?" : [format %5.0f $m]} }
proc ratio {a b} { format %6.2f [expr {double($a) / max($b, 1)}] }

puts [format "%-34s %10s %10s %10s   %7s %7s   %s" "case (times in ms)" engine sqlite tcl \
          eng/sql eng/tcl "peak MB engine/sqlite/tcl"]
proc report {label e s t} {
    lassign $e te me
    lassign $s ts msq
    lassign $t tt mt
    puts [format "%-34s %10s %10s %10s   %7s %7s   %s/%s/%s" $label [ms $te] [ms $ts] [ms $tt] \
              [ratio $te $ts] [ratio $te $tt] [mb $me] [mb $msq] [mb $mt]]
}
proc agree {label args} {
    set first [lindex $args 0]
    foreach a [lrange $args 1 end] {
        if {$a ne $first} { puts "$label: the systems disagree"; exit 1 }
    }
}

# ---- data: (a:I, b:S) rows ------------------------------------------------

# rows with keys drawn from 0 .. distinct-1; a = key mod 1000, b = key in hex
proc makeRows {seed count distinct} {
    expr {srand($seed)}
    set as {}
    set bs {}
    for {set i 0} {$i < $count} {incr i} {
        set k [expr {int(rand() * $distinct)}]
        lappend as [expr {$k % 1000}]
        lappend bs [format k%x $k]
    }
    return [list $as $bs]
}
proc engineView {as bs} {
    tavrel data [tavrel mdef {a:I b}] [tavrel coerce $as I] [tavrel coerce $bs S]
}
sqlite3 db :memory:
proc loadTable {table as bs} {
    db eval "CREATE TABLE $table (a INTEGER, b TEXT)"
    db transaction {
        foreach a $as b $bs { db eval "INSERT INTO $table VALUES (\$a, \$b)" }
    }
}

# ---- sort 1M rows by (a, b) --------------------------------------------

lassign [makeRows 1 $n [expr {$n * 10}]] as bs
set v [engineView $as $bs]
loadTable t1 $as $bs
set e [measure {tavrel sortmap $v}]
set s [measure {db eval {SELECT rowid - 1 FROM t1 ORDER BY a, b}}]
set t [measure {
    set byB [lsort -indices $bs]
    set aByB [lmap i $byB {lindex $as $i}]
    lmap j [lsort -indices -integer $aByB] {lindex $byB $j}
}]
agree sort [lindex $e 2] [lindex $s 2] [lindex $t 2]
report "sort $n rows (I,S) by both" $e $s $t
unset -nocomplain e s t byB aByB

# ---- distinct rows: 1M rows, 100K distinct --------------------------------

lassign [makeRows 2 $n [expr {$n / 10}]] as bs
set v [engineView $as $bs]
loadTable t2 $as $bs
set e [measure {tavrel uniquemap $v}]
set s [measure {db eval {SELECT min(rowid) - 1 FROM t2 GROUP BY a, b ORDER BY 1}}]
set s2 [measure {db eval {SELECT DISTINCT a, b FROM t2}}]
set t [measure {
    set seen {}
    set i 0
    foreach a $as b $bs {
        if {![dict exists $seen $a,$b]} { dict set seen $a,$b $i }
        incr i
    }
    dict values $seen
}]
agree distinct [lindex $e 2] [lindex $s 2] [lindex $t 2]
if {[llength [lindex $s2 2]] != 2 * [llength [lindex $e 2]]} { puts "distinct: counts disagree"; exit 1 }
report "distinct rows, [expr {$n / 10}] values" $e $s2 $t
report "  (sqlite: first row of each group)" $e $s $t
unset -nocomplain e s s2 t seen

# ---- intersect and except of two 1M-row views ------------------------------

lassign [makeRows 3 $n [expr {$n * 2}]] as bs
lassign [makeRows 4 $n [expr {$n * 2}]] as2 bs2
set va [engineView $as $bs]
set vb [engineView $as2 $bs2]
loadTable ta $as $bs
loadTable tb $as2 $bs2
# SQLite finds the rows of tb through an index built with the data (not
# timed); without it the correlated lookups scan tb for every row of ta.
db eval {CREATE INDEX tb_ab ON tb (a, b)}
foreach {op engineOp sql not} {intersect isectmap EXISTS 0 except exceptmap {NOT EXISTS} 1} {
    set e [measure {tavrel $engineOp $va $vb}]
    set s [measure {db eval "SELECT rowid - 1 FROM ta WHERE $sql (SELECT 1 FROM tb WHERE tb.a = ta.a AND tb.b = ta.b)"}]
    set t [measure {
        set inB {}
        foreach a $as2 b $bs2 { dict set inB $a,$b {} }
        set rows {}
        set i 0
        foreach a $as b $bs {
            if {[dict exists $inB $a,$b] != $not} { lappend rows $i }
            incr i
        }
        set rows
    }]
    agree $op [lindex $e 2] [lindex $s 2] [lindex $t 2]
    report "$op of two $n-row views" $e $s $t
}
unset -nocomplain e s t inB rows as bs as2 bs2 va vb v
db eval {DROP TABLE t1; DROP TABLE t2; DROP TABLE ta; DROP TABLE tb}

# ---- sum, min, max of a 10M-row Int column --------------------------------

set vals {}
for {set i 0} {$i < $nAgg} {incr i} { lappend vals [expr {($i * 7919) % 1000003 - 500000}] }
set va [tavrel data [tavrel mdef {a:I}] [tavrel coerce $vals I]]
db eval {CREATE TABLE tn (a INTEGER)}
db eval {
    WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < $nAgg - 1)
    INSERT INTO tn SELECT (i * 7919) % 1000003 - 500000 FROM c
}
foreach {op tclop} {sum + min min max max} {
    set e [measure {tavrel $op $va a}]
    set s [measure {db eval "SELECT $op (a) FROM tn"}]
    if {$op eq "sum"} {
        set t [measure {tcl::mathop::+ {*}$vals}]
    } else {
        set t [measure {tcl::mathfunc::$op {*}$vals}]
    }
    agree $op [lindex $e 2] [lindex $s 2] [lindex $t 2]
    report "$op of $nAgg Ints" $e $s $t
    set peers($op) [list $s $t]
}
# The same aggregates of the same values read through a row map (here the
# rows in sorted order, as after a sort, a join or a group); the peers'
# figures are their plain ones above.
set vs [tavrel sort $va]
foreach op {sum min max} {
    set e [measure {tavrel $op $vs a}]
    lassign $peers($op) s t
    agree $op [lindex $e 2] [lindex $s 2] [lindex $t 2]
    report "  $op through a row map" $e $s $t
}
db close
