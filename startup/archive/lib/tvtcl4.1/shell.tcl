# shell.tcl --
#
#	The runtime's interactive shell, run in place of Tcl's own loop when
#	the runtime starts on a terminal with no script to run. It reads and
#	evaluates commands as tclsh does (the rc file first, tcl_prompt1 and
#	tcl_prompt2, history, results on stdout and errors on stderr), with
#	one difference: a result that is a view prints as a one-line summary,
#	its row count and structure, as its string form may run to megabytes.
#	The value itself is untouched; `puts $v` still prints it whole.
#	Input is read through the event loop, so timers and Tk's windows stay
#	alive while the prompt waits.

package require Tcl 8.6

namespace eval ::tcl::zorbix::shell {
    variable command ""
    variable done 0
}

# The text printed for a result: views are summarised (the value's type is
# looked at without converting it), everything else prints as itself.
proc ::tcl::zorbix::shell::display {value} {
    if {[tavrel type $value] ne "view"} {
        return $value
    }
    set rows [tavrel size $value]
    set structure [tavrel structdesc $value]
    if {[string length $structure] > 160} {
        set structure "[string range $structure 0 156]..."
    }
    set noun [expr {$rows == 1 ? "row" : "rows"}]
    return "(view: $rows $noun; $structure)"
}

proc ::tcl::zorbix::shell::prompt {which} {
    set var ::tcl_prompt$which
    if {[info exists $var]} {
        if {[catch {uplevel #0 [set $var]} msg]} {
            puts stderr $msg
            puts -nonewline "% "
        }
    } elseif {$which == 1} {
        puts -nonewline "% "
    }
    flush stdout
}

proc ::tcl::zorbix::shell::readable {} {
    variable command
    variable done
    if {[gets stdin line] < 0} {
        if {[eof stdin]} {
            set done 1
        }
        return
    }
    append command $line \n
    if {![info complete $command]} {
        prompt 2
        return
    }
    set cmd $command
    set command ""
    # A command that waits for events itself must not see this handler
    # fire again in the middle.
    fileevent stdin readable {}
    set code [catch {uplevel #0 [list history add $cmd exec]} result]
    # A script may clear tcl_interactive to silence results and prompts.
    set interactive [expr {![info exists ::tcl_interactive] || $::tcl_interactive}]
    if {$code == 1} {
        puts stderr $result
    } elseif {$result ne "" && $interactive} {
        puts [display $result]
    }
    if {[catch {flush stdout}]} {
        set done 1
        return
    }
    if {$interactive} { prompt 1 }
    if {!$done} {
        fileevent stdin readable [namespace code readable]
    }
}

proc ::tcl::zorbix::shell::run {} {
    variable done
    info script ""
    if {[info exists ::tcl_rcFileName]} {
        # Without a home directory the "~" does not resolve: no rc file.
        if {[catch {file normalize $::tcl_rcFileName} rc]} { set rc "" }
        if {$rc ne "" && [file isfile $rc] && [catch {uplevel #0 [list source $rc]} msg]} {
            puts stderr $msg
        }
    }
    fconfigure stdin -blocking 1
    prompt 1
    fileevent stdin readable [namespace code readable]
    vwait [namespace which -variable done]
    # With Tk loaded, the end of input leaves the windows running, as in
    # tclsh: Tcl's main loop takes over when this script returns.
    if {[package provide Tk] eq ""} {
        exit 0
    }
}

::tcl::zorbix::shell::run
