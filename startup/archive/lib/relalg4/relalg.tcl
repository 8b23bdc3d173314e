# relalg.tcl --
#
#	Relational operators for tavrel pipelines. Each operator is a procedure
#	in ::tavrel, so a pipeline step or a view string naming it calls it
#	with the current view first:
#
#	    view $v where {$(age) > 30} | project name | sorton - name | dump
#
#	The global command `view` is the pipeline itself (tavrel view).

package require Tcl 8.6
package require tavrel 4
package provide relalg 4

namespace eval relalg {
    namespace export vopdef
}

interp alias {} view {} tavrel view

# Defines an operator: a procedure in ::tavrel whose first parameter gets
# the value flowing through the pipeline.
proc relalg::vopdef {name params body} {
    proc ::tavrel::$name $params $body
}

# Row counts and widths for the trace of `debug`; empty when the value is
# not a view.
proc relalg::rowsOf {v} {
    if {[catch {tavrel size $v} n]} { return "" }
    return $n
}
proc relalg::widthOf {v} {
    if {[catch {tavrel width $v} n]} { return "" }
    return $n
}

# The steps of a multi-line pipeline text: lines are joined until they
# form a complete command, so a step may span several lines; continuation
# lines are indented by 21 spaces to line up under the step column of the
# `debug` trace. Steps come back trimmed, blank ones left out.
proc relalg::steps {text} {
    set steps {}
    set step ""
    foreach line [split $text \n] {
        append step $line \n [string repeat " " 21]
        if {![info complete $step]} { continue }
        set step [string trim $step]
        if {$step ne ""} { lappend steps $step }
        set step ""
    }
    return $steps
}

relalg::vopdef as {v cmd} {
    interp alias {} $cmd {} view $v
    return $cmd
}

relalg::vopdef asview {values args} {
    tavrel def $args $values
}

relalg::vopdef collect {v expr} {
    uplevel 1 [list tavrel loop $v -collect $expr]
}

relalg::vopdef freeze {v} {
    tavrel load [tavrel emit $v]
}

relalg::vopdef index {v cond} {
    uplevel 1 [list tavrel loop $v -index $cond]
}

relalg::vopdef pick {v flags} {
    set rows {}
    set n [tavrel size $v]
    set r 0
    foreach flag $flags {
        if {$r >= $n} { break }
        if {$flag != 0} { lappend rows $r }
        incr r
    }
    tavrel remap $v $rows
}

relalg::vopdef project {v args} {
    tavrel unique [tavrel colmap $v $args]
}

relalg::vopdef use {v w} {
    return $w
}

relalg::vopdef where {v cond} {
    uplevel 1 [list tavrel loop $v -where $cond]
}

# Steps run as `view $_v step` in the caller's scope, where _v holds the
# current view while the text is applied.
relalg::vopdef do {w text} {
    upvar 1 _v _v
    set _v $w
    try {
        foreach step [relalg::steps $text] {
            if {[string index $step 0] eq "#"} { continue }
            set _v [uplevel 1 "view \$_v $step"]
        }
        return $_v
    } finally {
        unset -nocomplain _v
    }
}

# As `do`, printing a trace of the row count and width going into each
# step and the milliseconds it took; "?" shows the current view.
relalg::vopdef debug {w text} {
    upvar 1 _v _v
    set _v $w
    puts " rows-in  col  msec  view-operation"
    puts " -------  ---  ----  --------------"
    try {
        foreach step [relalg::steps $text] {
            if {[string index $step 0] eq "#"} {
                puts [format "%20s %.58s" "" $step]
            } elseif {$step eq "?"} {
                puts "[string repeat " " 35] ?\n[::tavrel::dump $_v]"
            } else {
                set rows [relalg::rowsOf $_v]
                set cols [relalg::widthOf $_v]
                set t0 [clock microseconds]
                set _v [uplevel 1 "view \$_v $step"]
                set ms [expr {([clock microseconds] - $t0) / 1000.0}]
                puts [format "%8s %4s %5.0f  %s" $rows $cols $ms $step]
            }
        }
        set rows [relalg::rowsOf $_v]
        set cols [relalg::widthOf $_v]
        if {$rows eq ""} { set rows " -------" }
        if {$cols eq ""} { set cols " ---" }
        puts [format "%8s %4s  ----  --------------" $rows $cols]
        return $_v
    } finally {
        unset -nocomplain _v
    }
}

# Cell text for tables: sizes for bytes, row counts for subviews.
proc relalg::cellText {type value} {
    switch -- $type {
        B { return "[string length $value]b" }
        V { return "#[tavrel size $value]" }
    }
    return $value
}

relalg::vopdef dump {v {maxrows 20}} {
    set rows [tavrel size $v]
    set width [tavrel width $v]
    if {$width == 0} {
        return "  ($rows rows, no columns)"
    }
    set shown $v
    if {$rows > $maxrows} {
        set shown [tavrel first $v $maxrows]
    }
    set n [tavrel size $shown]
    set header {}
    set bar {}
    set dots {}
    set lines {}
    for {set r 0} {$r < $n} {incr r} { lappend lines {} }
    set c 0
    foreach name [tavrel names $v] type [tavrel types $v] {
        set type [string index $type 0]
        set cells {}
        set w [string length $name]
        for {set r 0} {$r < $n} {incr r} {
            set text [relalg::cellText $type [tavrel get $shown $r $c]]
            # Control characters would break the table's lines; other
            # text, non-ASCII included, shows as itself.
            regsub -all {[\x00-\x1f\x7f-\x9f]} $text . text
            lappend cells $text
            if {[string length $text] > $w} { set w [string length $text] }
        }
        if {$w > 50} { set w 50 }
        if {$type in {B I L F D V}} {
            set fmt "  %${w}s"
        } else {
            set fmt "  %-${w}.${w}s"
        }
        append header [format "  %-${w}.${w}s" $name]
        append bar "  [string repeat - $w]"
        append dots "  [string repeat . $w]"
        set i 0
        foreach text $cells {
            lset lines $i [lindex $lines $i][format $fmt $text]
            incr i
        }
        incr c
    }
    set out [list $header $bar {*}$lines]
    if {$n < $rows} { lappend out $dots }
    join $out \n
}

relalg::vopdef html {v} {
    set out "<table><style type=\"text/css\"><!--\n"
    append out "tt table, pre table { border-spacing: 0;\
        border: 1px solid #aaaaaa; margin: 0 0 2px 0; }\n"
    append out "th { background-color: #eeeeee; font-weight: normal; }\n"
    append out "td { vertical-align: top; padding: 0 5px; }\n"
    append out ".row { color: #cccccc; font-size: 75%; }\n"
    append out "--></style>\n"
    append out "<tr><th class=\"row\"></th>"
    set names [tavrel names $v]
    set types {}
    foreach name $names type [tavrel types $v] {
        append out "<th><i>[relalg::escape $name]</i></th>"
        lappend types [string toupper [string index $type 0]]
    }
    append out "</tr>\n"
    set n [tavrel size $v]
    for {set r 0} {$r < $n} {incr r} {
        append out "<tr><td align=\"right\" class=\"row\">$r</td>"
        set c 0
        foreach type $types {
            set value [tavrel get $v $r $c]
            switch -- $type {
                S { append out "<td>[relalg::escape $value]</td>" }
                V { append out "<td>[::tavrel::html $value]</td>" }
                B { append out "<td align=\"right\">[string length $value]b</td>" }
                default { append out "<td align=\"right\">[relalg::escape $value]</td>" }
            }
            incr c
        }
        append out "</tr>\n"
    }
    append out "</table>"
}

proc relalg::escape {text} {
    string map {& &amp; < &lt; > &gt;} $text
}

relalg::vopdef transpose {v {prefix x}} {
    lassign [split $prefix :] name type
    if {$type eq ""} { set type S }
    set descs {}
    set rows [tavrel size $v]
    for {set r 0} {$r < $rows} {incr r} {
        lappend descs $name$r:$type
    }
    set values {}
    set width [tavrel width $v]
    for {set c 0} {$c < $width} {incr c} {
        for {set r 0} {$r < $rows} {incr r} {
            lappend values [tavrel get $v $r $c]
        }
    }
    tavrel def $descs $values
}

relalg::vopdef freq {v i} {
    set cols {}
    set width [tavrel width $v]
    for {set c 0} {$c < $width} {incr c} { lappend cols $c }
    set g [tavrel group $v $cols _]
    set counts [tavrel counts $g _]
    tavrel pair [tavrel colmap $g $cols] [tavrel data [tavrel mdef [list $i:I]] $counts]
}

relalg::vopdef sorton {v args} {
    set rows [tavrel size $v]
    if {$rows < 2} { return $v }
    set dir +
    set keys {}
    foreach arg $args {
        if {$arg in {+ -}} {
            set dir $arg
        } else {
            set keys [linsert $keys 0 $arg $dir]
        }
    }
    # Last key first: every pass is stable, so the first key named ends up
    # deciding and the later ones break its ties.
    foreach {col dir} $keys {
        set column [tavrel onecol $v $col]
        if {$dir eq "+"} {
            set map [tavrel sortmap $column]
        } else {
            # Sorting the reversed column ascending and reversing the
            # result orders descending while equal keys keep their order.
            set map {}
            foreach k [lreverse [tavrel sortmap [tavrel reverse $column]]] {
                lappend map [expr {$rows - 1 - $k}]
            }
        }
        set v [tavrel remap $v $map]
    }
    return $v
}

relalg::vopdef read {chan {bytes ""}} {
    fconfigure $chan -translation binary
    while {[string length $bytes] < 8} {
        set more [::read $chan [expr {8 - [string length $bytes]}]]
        if {$more eq "" && [eof $chan]} { break }
        append bytes $more
    }
    set size -1
    if {[binary scan $bytes a3cIu head big size] == 3} {
        if {$head eq "JL\x1a" || $head eq "LJ\x1a"} {
            if {$big < 0} {
                set size [expr {(($big & 0x3F) << 36) + (($size & 0xFFFFFFFF) << 4)}]
            }
        } else {
            set size -1
        }
    }
    if {$size < 0} {
        append bytes [::read $chan]
    } else {
        while {[string length $bytes] < $size} {
            set more [::read $chan [expr {$size - [string length $bytes]}]]
            if {$more eq "" && [eof $chan]} { break }
            append bytes $more
        }
    }
    tavrel load $bytes
}
