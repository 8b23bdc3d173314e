# Start-up cost: whole-process time of zorbix running an empty script
# against tclsh8.6 running the same script, in one run, plus the sizes.
#   tclsh8.6 bench/startup.tcl ?ZORBIX? ?RUNS?
set zorbix [file normalize [expr {[llength $argv] > 0 ? [lindex $argv 0] : "build/zorbix"}]]
set runs [expr {[llength $argv] > 1 ? [lindex $argv 1] : 50}]
set bare [file join [file dirname $zorbix] zorbix-bare]
set empty [file join [pwd] bench-empty-[pid].tcl]
close [open $empty w]

# Mean wall-clock milliseconds of one process, over interleaved runs so that
# both sides see the same machine load.
proc measure {names commands} {
    global runs
    foreach name $names { set total($name) 0 }
    for {set i 0} {$i < $runs} {incr i} {
        foreach name $names cmd $commands {
            set t0 [clock microseconds]
            exec {*}$cmd 2>@1
            incr total($name) [expr {[clock microseconds] - $t0}]
        }
    }
    foreach name $names { set mean($name) [expr {$total($name) / 1000.0 / $runs}] }
    return [array get mean]
}

set names {tclsh8.6 zorbix}
set cmds [list [list [auto_execok tclsh8.6] $empty] [list $zorbix $empty]]
if {[file exists $bare]} {
    # The bare executable in -init- mode: process start, static Tcl and the
    # failed archive open, without the boot.
    lappend names zorbix-bare-init
    lappend cmds [list $bare -init- $empty]
}
array set mean [measure $names $cmds]
file delete $empty

puts "start-up, mean of $runs runs (ms per process):"
foreach name $names {
    puts [format "  %-18s %7.2f" $name $mean($name)]
}
puts [format "  ratio zorbix/tclsh8.6  %.2f (target: within 2x)" \
          [expr {$mean(zorbix) / $mean(tclsh8.6)}]]
puts "executable size: [file size $zorbix] bytes"
if {[file exists $bare]} {
    puts "  of which archive: [expr {[file size $zorbix] - [file size $bare]}] bytes"
}
