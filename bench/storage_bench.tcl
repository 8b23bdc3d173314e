# Column storage benchmark: open cost against file size (same shape, 1 MB
# and 1 GB), and save/emit throughput and peak memory for a 10-million-row
# view with I, L, D and S columns.  Each measurement runs in a child
# process so that its peak memory (VmHWM) is its own.
#   tclsh8.6 storage_bench.tcl ?-quick?
package require tavrel

proc hwm {} {
    set ch [open /proc/self/status]
    set text [read $ch]
    close $ch
    regexp {VmHWM:\s+(\d+)} $text -> kb
    return $kb
}
# A derived view of `rows` rows built from a 1000-row block: no copy.
proc bigview {rows} {
    set block {}
    for {set i 0} {$i < 1000} {incr i} {
        lappend block [expr {$i * 7919 % 100003}] [expr {$i * 1000003}] [expr {$i / 7.0}] name$i
    }
    set v [tavrel def {a:I b:L c:D d:S} $block]
    tavrel repeat $v [expr {$rows / 1000}]
}
# The file shape of both open measurements: one top-level row whose
# subview holds all the data.
proc shaped {rows} { tavrel def {{t {a:I b:L c:D d:S}}} [list [bigview $rows]] }
# `rows` rows of a subview column, each a subview of three rows of the
# big view: (g, t {a:I b:L c:D d:S}).
proc grouped {rows} {
    set g {}
    for {set i 0} {$i < 3 * $rows} {incr i} { lappend g [expr {$i / 3}] }
    tavrel group [tavrel pair [tavrel data [tavrel mdef g:I] [tavrel coerce $g I]] [bigview [expr {3 * $rows}]]] g t
}

if {[lindex $argv 0] eq "child"} {
    lassign $argv - what rows file
    switch $what {
        save {
            set v [bigview $rows]
            set before [hwm]
            set t [lindex [time {set n [tavrel save $v $file]}] 0]
            puts [list $n $t $before [hwm]]
        }
        emit {
            set v [bigview $rows]
            set before [hwm]
            set t [lindex [time {set b [tavrel emit $v]}] 0]
            puts [list [string length $b] $t $before [hwm]]
        }
        shaped { puts [tavrel save [shaped $rows] $file] }
        grouped { puts [tavrel save [grouped $rows] $file] }
        open {
            # Median of repeated opens; each open maps and decodes the top level.
            set times {}
            for {set i 0} {$i < 201} {incr i} {
                lappend times [lindex [time {set v [tavrel open $file]; tavrel size $v}] 0]
                unset v
            }
            set first [lindex [time {set v [tavrel open $file]; set s [tavrel get $v 0 t]; tavrel size $s}] 0]
            set cell [lindex [time {tavrel get $s [expr {[tavrel size $s] - 1}] d}] 0]
            puts [list [lindex [lsort -integer $times] 100] $first $cell]
        }
    }
    exit
}

set quick [expr {[lindex $argv 0] eq "-quick"}]
set exe [info nameofexecutable]
set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] storage_bench_[pid]]
file mkdir $dir
proc child {args} { exec $::exe [info script] child {*}$args }

puts "open: time of open against file size (same shape: one row, one subview)"
foreach rows [expr {$quick ? {40000 400000} : {40000 40000000}}] {
    set f [file join $dir shaped$rows.col]
    set size [child shaped $rows $f]
    lassign [child open $rows $f] median first cell
    puts [format "  %8.1f MB  open %6d us (median of 201)  open+first subview access %8d us  one cell %d us" \
              [expr {$size / 1e6}] $median $first $cell]
    file delete $f
}

# Subview rows are located on first read, a block of rows at a time, so
# this open costs what the one above does.
set rows [expr {$quick ? 100000 : 1000000}]
puts "open of a $rows-row view with a subview column, three rows in each subview"
set f [file join $dir grouped.col]
set size [child grouped $rows $f]
lassign [child open $rows $f] median first cell
puts [format "  %8.1f MB  open %6d us (median of 201)  open+first subview access %8d us  one cell %d us" \
          [expr {$size / 1e6}] $median $first $cell]
file delete $f

set rows [expr {$quick ? 1000000 : 10000000}]
puts "save and emit of a $rows-row view (I, L, D, S), a derived view over a 1000-row block"
set f [file join $dir big.col]
lassign [child save $rows $f] n t before after
puts [format "  save  %7.1f MB in %6.2f s = %6.1f MB/s; peak memory +%.1f MB (file + %.1f MB)" \
          [expr {$n / 1e6}] [expr {$t / 1e6}] [expr {$n / double($t)}] \
          [expr {($after - $before) / 1024.0}] [expr {($after - $before) / 1024.0 - $n / 1048576.0}]]
lassign [child emit $rows $f] n t before after
puts [format "  emit  %7.1f MB in %6.2f s = %6.1f MB/s; peak memory +%.1f MB (file + %.1f MB)" \
          [expr {$n / 1e6}] [expr {$t / 1e6}] [expr {$n / double($t)}] \
          [expr {($after - $before) / 1024.0}] [expr {($after - $before) / 1024.0 - $n / 1048576.0}]]
file delete -force $dir
