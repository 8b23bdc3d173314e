# The engine's layers depend one way: core <- storage <- ops <- binding.
# Fails (exit 1, one line per fault) when a source includes a header of a
# layer above its own or of the runtime (startup/), or when code below
# binding includes tcl.h or calls Tcl's API or CurrentInterp.  Usage: tclsh layers.tcl ?sourceRoot?
#                                     tclsh layers.tcl -selftest
set rank {core 0 storage 1 ops 2 binding 3}

proc faults {root} {
    global rank
    set found {}
    foreach layer [dict keys $rank] {
        foreach path [lsort [glob -nocomplain -directory [file join $root engine $layer] *.h *.cpp]] {
            set f [open $path]
            set lines [split [read $f] \n]
            close $f
            set own [dict get $rank $layer]
            set n 0
            foreach line $lines {
                incr n
                set where "[file join engine $layer [file tail $path]]:$n"
                if {[regexp {^\s*#\s*include\s+"engine/(\w+)/} $line -> to] && [dict exists $rank $to]
                    && [dict get $rank $to] > $own} {
                    lappend found "$where: $layer includes $to: $line"
                }
                # the runtime sits on binding: nothing in the engine includes it
                if {[regexp {^\s*#\s*include\s+"startup/} $line]} {
                    lappend found "$where: $layer includes the runtime: $line"
                }
                if {$own < 3} {
                    if {[regexp {^\s*#\s*include\s+<(tcl|tk)\w*\.h>} $line]} {
                        lappend found "$where: $layer includes Tcl: $line"
                    }
                    set code [regsub {//.*} $line {}]
                    if {[regexp {\m(Tcl_[A-Z]\w*\s*\(|CurrentInterp\M)} $code call]} {
                        lappend found "$where: $layer calls $call: [string trim $line]"
                    }
                }
            }
        }
    }
    return $found
}

if {[lindex $argv 0] eq "-selftest"} {
    # A tree with one fault of each sort must report exactly those.
    set root [file join [pwd] layers-selftest-[pid]]
    foreach {name text} {
        core/a.h {#include "engine/core/b.h"}
        core/b.cpp {#include "engine/storage/x.h"}
        storage/x.cpp "#include <tcl.h>\n// Tcl_GetString(obj) in a comment is fine\nint n = Tcl_GetCharLength(o);"
        ops/y.cpp "#include \"engine/binding/binding.h\"\nTcl_Interp* i = CurrentInterp();"
        binding/z.cpp "#include <tcl.h>\n#include \"engine/ops/y.h\"\nTcl_Obj* o = Tcl_NewObj();"
        binding/w.cpp {#include "startup/startup.h"}
    } {
        file mkdir [file dirname [file join $root engine $name]]
        set f [open [file join $root engine $name] w]
        puts $f $text
        close $f
    }
    set got [lmap line [faults $root] { lindex [split $line :] 0 }]
    file delete -force $root
    set want {engine/core/b.cpp engine/storage/x.cpp engine/storage/x.cpp engine/ops/y.cpp engine/ops/y.cpp
              engine/binding/w.cpp}
    if {$got ne [lrange $want 0 end]} {
        puts "self-test: expected faults in $want, got $got"
        exit 1
    }
    puts "self-test: every planted fault found"
    exit 0
}

set root [expr {$argc ? [lindex $argv 0] : [file dirname [file dirname [file normalize [info script]]]]}]
set found [faults $root]
foreach line $found { puts $line }
if {[llength $found]} { exit 1 }
puts "layers: no include runs upward, and no Tcl below binding"
