# The engine against a column-store database, a row store and plain Tcl on
# the same data: tavrel, SQLite (Tcl binding, in memory), DuckDB with one
# thread and with its default threads (Node API, bench/duckdb), plain Tcl;
# tavrel too on one thread ("tavrel 1") and on its default threads.
#
# Each system runs in its own process (a worker) that builds the data
# itself from the same function of the row number; loading is not timed.
# The driver runs each case on every system in turn, `runs` times over,
# so a noisy machine slows all of them alike, keeps each system's best
# time and its peak memory (VmHWM reset before the run, minus the RSS
# before it), then asks every worker for a checksum of its last answer and
# stops when they disagree.
#
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/colstore.tcl ?rows ...? ?-runs n? ?-skip systems?
#   rows default to $env(BENCH_ROWS), else 1000000 (e.g. "1000000 10000000").
#   -skip tcl leaves plain Tcl out (its lists of 10M rows take gigabytes);
#   at 10M every Tcl-side worker (tavrel, SQLite) holds about 6.5 GB after
#   building its data, so on a 24 GB machine run the systems in two passes
#   (e.g. -skip "tcl tavrel", then -skip "tcl sqlite");
#   -cases {open save} runs only those cases.
# "opensub" opens a file of the same rows as "open" grouped ten to a row
# of a subview column; SQLite, which has no subviews, opens them flat
# with the group number as a column.
# The DuckDB workers need bench/duckdb/node_modules (npm install there);
# without node or the package they are left out and say so.

set here [file dirname [file normalize [info script]]]

# ---- data: the same function of the row number in every system ------------
#
# h(i, seed): a quadratic mix in 31 bits (every product stays below 2^63,
# so SQL's integers and Tcl's agree).
proc h {i seed} {
    set x [expr {($i * 48271 + $seed * 12345 + 1) % 2147483647}]
    expr {($x * $x + $seed) % 2147483647}
}
# t: k (100000 keys), (a, s) from 10*n keys, (c, d) from n/10 keys;
# u: (a, s) from 10*n other keys; b: 100000 rows with the even keys.
# Calls `row` with the values of each row of t and of u, `brow` for b.
proc generate {n} {
    set wide [expr {10 * $n}]
    set tenth [expr {$n / 10}]
    for {set i 0} {$i < $n} {incr i} {
        set key2 [expr {[h $i 2] % $wide}]
        set key3 [expr {[h $i 3] % $tenth}]
        set key4 [expr {[h $i 4] % $wide}]
        row [expr {[h $i 1] % 100000}] [expr {$key2 % 1000}] [format k%x $key2] \
            [expr {$key3 % 1000}] [expr {$key3 / 1000}] [expr {$key4 % 1000}] [format k%x $key4]
    }
    for {set j 0} {$j < 100000} {incr j} { brow [expr {2 * $j}] [expr {[h $j 6] % 1000}] }
}

# The data as lists in L(k), L(a), ... and L(bk), L(bw).
proc generateLists {n} {
    global L
    foreach c {k a s c d ua us bk bw} { set L($c) {} }
    proc row {k a s c d ua us} {
        global L
        lappend L(k) $k; lappend L(a) $a; lappend L(s) $s; lappend L(c) $c; lappend L(d) $d
        lappend L(ua) $ua; lappend L(us) $us
    }
    proc brow {k w} { global L; lappend L(bk) $k; lappend L(bw) $w }
    generate $n
}

# ---- workers -----------------------------------------------------------

source [file join $here peak.tcl]
# Checksums of answers in the forms the systems give them.
proc rowsSum {rows} {
    set n 0; set s 0; set q 0
    foreach r $rows { incr n; incr s $r; incr q [expr {$r * $r % 1000003}] }
    list $n $s $q
}
proc orderSum {rows} {
    set p 0; set s 0
    foreach r $rows { incr s [expr {($p % 1009) * $r}]; incr p }
    list $p $s
}
proc pairSum {pairs} {
    set n 0; set s 0
    foreach {c d} $pairs { incr n; incr s [expr {$c + 1000 * $d}] }
    list $n $s
}
proc groupSum {pairs} {
    set n 0; set s 0
    foreach {k c} $pairs { incr n; incr s [expr {$k * $c * $c}] }
    list $n $s
}

proc worker {system dir} {
    global result
    set ::dir $dir
    set ::openFile [file join $dir ${system}_open]
    set ::openSubFile [file join $dir ${system}_opensub]
    set ::saveFile [file join $dir ${system}_save]
    # "tavrel1" is the engine held to one thread.
    source [file join $::here colstore_[expr {$system eq "tavrel1" ? "tavrel" : $system}].tcl]
    if {$system eq "tavrel1"} { ::tavrel::threads 1 }
    fconfigure stdout -buffering line
    while {[gets stdin line] >= 0} {
        lassign $line cmd arg
        switch $cmd {
            load { load $arg; set reply ok }
            run {
                if {[info procs run_$arg] eq ""} {
                    set reply none
                } else {
                    unset -nocomplain result
                    if {[info procs before_$arg] ne ""} { before_$arg }
                    set canPeak [resetPeak]
                    set before [status VmRSS]
                    set us [lindex [time {set result [run_$arg]}] 0]
                    # Memory freed between the reset and the RSS reading can
                    # leave the peak below it: nothing was added then.
                    set peak [expr {$canPeak ? max(0, [status VmHWM] - $before) / 1024.0 : -1}]
                    set reply [list $us [format %.1f $peak]]
                }
            }
            check { set reply [check_$arg $result] }
            quit break
        }
        puts $reply
    }
    file delete -force $::openFile $::openSubFile $::saveFile
    exit
}
if {[lindex $argv 0] eq "worker"} {
    # Large blocks go back to the system when freed, so the peak of each
    # run is what that run took.
    worker [lindex $argv 1] [lindex $argv 2]
}

# ---- the driver ------------------------------------------------------------

set sizes {}
set runs 3
set skip {}
set only {}
for {set i 0} {$i < [llength $argv]} {incr i} {
    set a [lindex $argv $i]
    switch -- $a {
        -runs { set runs [lindex $argv [incr i]] }
        -skip { set skip [lindex $argv [incr i]] }
        -cases { set only [lindex $argv [incr i]] }
        default { lappend sizes $a }
    }
}
if {$sizes eq ""} {
    set sizes [expr {[info exists env(BENCH_ROWS)] && $env(BENCH_ROWS) ne "" ? $env(BENCH_ROWS) : 1000000}]
}
set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] colstore_bench_[pid]]
file mkdir $dir

set env(MALLOC_MMAP_THRESHOLD_) 131072
set tclsh [info nameofexecutable]
set systems {}
foreach {name title} {tavrel1 "tavrel 1" tavrel "tavrel N" sqlite SQLite duck1 "DuckDB 1" duckN "DuckDB N" tcl Tcl} {
    if {$name in $skip} continue
    if {[string match duck* $name]} {
        set node [auto_execok node]
        if {$node eq "" || ![file isdirectory [file join $here duckdb node_modules @duckdb node-api]]} {
            puts "$title: left out (needs node and `npm install` in bench/duckdb)"
            continue
        }
        set cmd [list {*}$node [file join $here duckdb colstore_duckdb.mjs] [expr {$name eq "duck1"}] $dir]
    } else {
        set cmd [list $tclsh [info script] worker $name $dir]
    }
    lappend systems $name
    set label($name) $title
    set command($name) $cmd
}

# Sends a request (none when empty) and returns the reply.
proc ask {system request} {
    global chan
    if {$request ne ""} { puts $chan($system) $request }
    if {[gets $chan($system) reply] < 0} {
        puts "$system: the worker ended"
        exit 1
    }
    if {[lindex $reply 0] eq "error"} {
        puts "$system: $request: [lindex $reply 1]"
        exit 1
    }
    return $reply
}

set cases {
    sort      "sort by (Int, String)"
    distinct  "distinct (two Int columns)"
    intersect "intersect two views"
    except    "except"
    group     "group by key, count (100K groups)"
    join      "inner join x 100K, count + sum"
    filter    "rows where key == constant"
    loopindex "  through loop -index"
    open      "open saved file + first value"
    opensub   "  subview column: n/10 rows of 10"
    save      "save (Int, Int, String)"
}

proc ms {us} { expr {$us eq "" ? "-" : [format %.1f [expr {$us / 1000.0}]]} }
proc mb {m} { expr {$m eq "" || $m < 0 ? "-" : [format %.0f $m]} }
proc ratio {a b} { expr {$a eq "" || $b eq "" ? "-" : [format %.2f [expr {double($a) / max($b, 1)}]]} }

foreach n $sizes {
    foreach s $systems {
        # The DuckDB worker is a module, so its directory holds node_modules.
        set chan($s) [open "|$command($s) 2>@ stderr" r+]
        fconfigure $chan($s) -buffering line
    }
    set t0 [clock milliseconds]
    # The workers build their data at the same time.
    foreach s $systems { puts $chan($s) "load $n" }
    foreach s $systems { ask $s "" }
    puts "\n$n rows (data built in [expr {([clock milliseconds] - $t0) / 1000}] s); best of $runs, times in ms, peak MB added; DuckDB N: its default threads ([exec nproc] cores)"
    set head [format "%-36s" case]
    foreach s $systems { append head [format " %10s" $label($s)] }
    append head [format "  %8s %8s %8s   %s" "1/Duck1" "N/DuckN" "N/SQLite" "peak MB"]
    puts $head
    foreach {case title} $cases {
        if {$only ne "" && $case ni $only} continue
        array unset best
        array unset peak
        for {set r 0} {$r < $runs} {incr r} {
            foreach s $systems {
                set reply [ask $s "run $case"]
                if {$reply eq "none"} continue
                lassign $reply us mem
                if {![info exists best($s)] || $us < $best($s)} { set best($s) $us }
                if {![info exists peak($s)] || $mem > $peak($s)} { set peak($s) $mem }
            }
        }
        set answers {}
        foreach s $systems {
            if {![info exists best($s)]} continue
            set sum [ask $s "check $case"]
            if {$answers ne "" && $sum ne [lindex $answers 1]} {
                puts "$title: $s answers $sum, [lindex $answers 0] answers [lindex $answers 1]"
                exit 1
            }
            if {$answers eq ""} { set answers [list $s $sum] }
        }
        set line [format "%-36s" $title]
        set mems {}
        foreach s $systems {
            append line [format " %10s" [ms [expr {[info exists best($s)] ? $best($s) : ""}]]]
            lappend mems [mb [expr {[info exists peak($s)] ? $peak($s) : ""}]]
        }
        # One thread against one thread, all against all.
        foreach {mine peer} {tavrel1 duck1 tavrel duckN tavrel sqlite} {
            set e [expr {[info exists best($mine)] ? $best($mine) : ""}]
            set o [expr {[info exists best($peer)] ? $best($peer) : ""}]
            append line [format " %8s" [ratio $e $o]]
        }
        append line "   [join $mems /]"
        puts $line
    }
    foreach s $systems {
        puts $chan($s) quit
        close $chan($s)
    }
}
file delete -force $dir
