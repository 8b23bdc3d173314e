# What the disk allows a save: tavrel save of the 10M-row view of the
# column-store benchmark (k:I a:I s, about 153 MB), beside writing the same
# number of bytes with dd, with and without an fsync, in the same directory
# and in turn, best of a few runs.  The save writes a file beside its
# target, fsyncs it, renames it over the target and fsyncs the directory:
# dd with conv=fsync is the floor for that, dd alone the page cache's.
#   tclsh8.6 save_floor.tcl ?rows? ?runs? ?directory?
package require tavrel

set rows [expr {[llength $argv] > 0 ? [lindex $argv 0] : 10000000}]
set runs [expr {[llength $argv] > 1 ? [lindex $argv 1] : 5}]
set dir [expr {[llength $argv] > 2 ? [lindex $argv 2] : [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]}]
set dir [file join $dir save_floor_[pid]]
file mkdir $dir

# The shapes of the benchmark's columns: 100000 keys, 1000 keys, strings
# "k" and up to 7 hex digits.
set k {}; set a {}; set s {}
for {set i 0} {$i < $rows} {incr i} {
    set x [expr {($i * 2654435761) % (10 * $rows)}]
    lappend k [expr {($i * 48271) % 100000}] ; lappend a [expr {$x % 1000}] ; lappend s [format k%x $x]
}
set v [tavrel data [tavrel mdef {k:I a:I s}] [tavrel coerce $k I] [tavrel coerce $a I] [tavrel coerce $s S]]
unset k a s
set target [file join $dir target.col]
set bytes [tavrel save $v $target]
set blocks [expr {($bytes + 1048575) / 1048576}]

set dd [file join $dir dd.out]
# dd's own timing (from its report, in s), which leaves out starting it.
proc ddTime {args} {
    global dd blocks
    set report [exec dd if=/dev/zero of=$dd bs=1M count=$blocks {*}$args 2>@1]
    file delete $dd
    regexp {copied, ([0-9.e+-]+) s} $report -> s
    expr {$s * 1e6}
}
set times(save) {}; set times(sync) {}; set times(plain) {}
for {set r 0} {$r < $runs} {incr r} {
    lappend times(save) [lindex [time {tavrel save $v $target}] 0]
    lappend times(sync) [ddTime conv=fsync]
    lappend times(plain) [ddTime]
}
puts [format "%d rows, %.0f MB in %s, best of %d (ms):" $rows [expr {$bytes / 1048576.0}] [file dirname $dir] $runs]
foreach {key title} {save "tavrel save (write, fsync, rename)" sync "dd, then fsync" plain "dd into the page cache"} {
    puts [format "  %-36s %8.1f" $title [expr {[tcl::mathfunc::min {*}$times($key)] / 1000.0}]]
}
file delete -force $dir
