# csvview.tcl --
#
#	CSV text to views and back, and views as lists of dicts. The header
#	line gives the column names; a column is typed I, L or D when every
#	non-empty cell reads as a number of that type, S otherwise. Empty cells
#	of a numeric column become 0 and are reported.
#
#	    set v [csvview::ReadFile people.csv]
#	    csvview::WriteFile [tavrel sort $v] sorted.csv
#	    csvview::ToDicts $v          ;# {name ann age 34} {name bob age 27}

package require Tcl 8.6
package require tavrel 4
package require csv
package provide csvview 1.0

namespace eval csvview {
    namespace export Import Export ReadFile WriteFile ToDicts FromDicts
}

# Integers are written in decimal without leading zeros: "007" or "0x1F"
# would change their text on the way through a number, so such a column
# stays S.
proc csvview::cellType {cell} {
    if {[regexp {^[-+]?(0|[1-9][0-9]*)$} $cell]} {
        if {$cell >= -0x80000000 && $cell <= 0x7fffffff} { return I }
        if {$cell >= -0x8000000000000000 && $cell <= 0x7fffffffffffffff} { return L }
        return S
    }
    if {[regexp {^[-+]?((0|[1-9][0-9]*)(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?$} $cell]
            && [string is double -strict $cell]} {
        return D
    }
    return S
}

# The type letter of a column of cells: the widest numeric type every
# non-empty cell reads as, S when a cell is text or every cell is empty.
proc csvview::columnType {cells} {
    set rank {I 0 L 1 D 2}
    set type ""
    foreach cell $cells {
        if {$cell eq ""} continue
        set t [cellType $cell]
        if {$t eq "S"} { return S }
        if {$type eq "" || [dict get $rank $t] > [dict get $rank $type]} { set type $t }
    }
    if {$type eq ""} { return S }
    return $type
}

# Builds a view from a header row and data rows (lists of cells). Short
# rows are padded with empty cells; a row longer than the header fails.
# Returns {view empties}, empties a dict: column name -> row numbers
# (from 0) of the empty cells read as 0.
proc csvview::fromRows {header rows} {
    set width [llength $header]
    if {$width == 0} { error "csvview: the header line names no columns" }
    set seen {}
    foreach name $header {
        if {$name eq ""} { error "csvview: a column of the header line has no name" }
        if {[string first : $name] >= 0} {
            error "csvview: column \"$name\": a column name cannot hold \":\", which starts its type in a description"
        }
        if {[dict exists $seen $name]} { error "csvview: column \"$name\" appears twice in the header line" }
        dict set seen $name 1
    }
    set cols [lrepeat $width {}]
    set r 0
    foreach row $rows {
        incr r
        set n [llength $row]
        if {$n > $width} {
            error "csvview: data row $r has $n cells, the header names $width columns"
        }
        for {set c 0} {$c < $width} {incr c} {
            lset cols $c end+1 [lindex $row $c]
        }
    }
    set desc {}
    set empties {}
    for {set c 0} {$c < $width} {incr c} {
        set name [lindex $header $c]
        set type [columnType [lindex $cols $c]]
        if {$type ne "S"} {
            set cells [lindex $cols $c]
            set blank [lsearch -exact -all $cells ""]
            if {[llength $blank]} {
                dict set empties $name $blank
                foreach b $blank { lset cells $b 0 }
                lset cols $c $cells
            }
        }
        # A name is one list item with its type after a colon; braced once
        # more so that spaces stay inside the name.
        lappend desc [list $name:$type]
    }
    # Cells go in row by row, as def takes them.
    set values {}
    for {set i 0} {$i < [llength $rows]} {incr i} {
        foreach col $cols { lappend values [lindex $col $i] }
    }
    return [list [tavrel def $desc $values] $empties]
}

# Options shared by Import and ReadFile: -separator CHAR, -header BOOL
# (without a header the columns are named c1, c2, ...) and -empties VAR
# (receives the dict of empty numeric cells; without it they are reported
# on stderr, one line per column).
proc csvview::options {cmd optlist} {
    set opts {-separator , -header 1 -empties ""}
    foreach {k v} $optlist {
        if {![dict exists $opts $k]} {
            error "csvview::$cmd: unknown option \"$k\": must be -empties, -header or -separator"
        }
        dict set opts $k $v
    }
    if {[string length [dict get $opts -separator]] != 1} {
        error "csvview::$cmd: the separator is one character"
    }
    return $opts
}

proc csvview::report {opts empties} {
    set var [dict get $opts -empties]
    if {$var ne ""} {
        upvar 2 $var out
        set out $empties
        return
    }
    dict for {name rows} $empties {
        set n [llength $rows]
        puts stderr "csvview: column \"$name\": $n empty [expr {$n == 1 ? {cell} : {cells}}]\
                     read as 0 (data rows [join [lmap r $rows {expr {$r + 1}}] {, }])"
    }
}

# Import ?options? text: the view of a CSV text.
proc csvview::Import {args} {
    if {[llength $args] % 2 == 0} {
        error {wrong # args: should be "csvview::Import ?-separator char? ?-header bool? ?-empties var? text"}
    }
    set opts [options Import [lrange $args 0 end-1]]
    set text [lindex $args end]
    set sep [dict get $opts -separator]
    # Records may span lines inside quotes: gather lines until complete.
    set rows {}
    set record ""
    set pending 0
    foreach line [split [string map {\r\n \n} $text] \n] {
        # Lines without quotes, most of them, split as they are: several
        # times faster than the csv module's parse, with the same cells.
        if {!$pending && [string first \" $line] < 0} {
            if {$line ne ""} { lappend rows [split $line $sep] }
            continue
        }
        if {$pending} { append record \n $line } else { set record $line }
        set pending [expr {![csv::iscomplete $record]}]
        if {$pending} continue
        lappend rows [csv::split $record $sep]
    }
    if {$pending} { error "csvview::Import: a quoted cell is not closed at the end of the text" }
    if {[dict get $opts -header]} {
        if {![llength $rows]} { error "csvview::Import: the text has no header line" }
        set header [lindex $rows 0]
        set rows [lrange $rows 1 end]
    } else {
        set width 0
        foreach row $rows { if {[llength $row] > $width} { set width [llength $row] } }
        set header {}
        for {set c 1} {$c <= $width} {incr c} { lappend header c$c }
    }
    lassign [fromRows $header $rows] view empties
    report $opts $empties
    return $view
}

# ReadFile ?options? ?-encoding name? path: Import of a file's contents.
proc csvview::ReadFile {args} {
    set path [lindex $args end]
    set optlist [lrange $args 0 end-1]
    set encoding utf-8
    if {[set i [lsearch -exact $optlist -encoding]] >= 0 && $i % 2 == 0} {
        set encoding [lindex $optlist $i+1]
        set optlist [lreplace $optlist $i $i+1]
    }
    if {![llength $args]} {
        error {wrong # args: should be "csvview::ReadFile ?options? path"}
    }
    set f [open $path r]
    try {
        fconfigure $f -encoding $encoding
        set text [read $f]
    } finally {
        close $f
    }
    # The options are checked by Import; the empties variable is the
    # caller's, one level further up.
    if {[set i [lsearch -exact $optlist -empties]] >= 0 && $i % 2 == 0} {
        upvar 1 [lindex $optlist $i+1] empties
        lset optlist $i+1 empties
    }
    return [Import {*}$optlist $text]
}

# Export view ?separator?: CSV text, a header line of column names and one
# line per row. Bytes and subview columns have no CSV form and fail.
proc csvview::Export {view {sep ,}} {
    set names [tavrel names $view]
    set types [split [tavrel structure $view] ""]
    foreach name $names type $types {
        if {$type ni {S I L F D}} {
            error "csvview::Export: column \"$name\" is of type $type, which has no CSV form"
        }
    }
    set lines [list [csv::join $names $sep]]
    set width [llength $names]
    set cells [tavrel get $view]
    for {set i 0} {$i < [llength $cells]} {incr i $width} {
        lappend lines [csv::join [lrange $cells $i [expr {$i + $width - 1}]] $sep]
    }
    return "[join $lines \n]\n"
}

# WriteFile view path ?separator?: Export into a file (UTF-8).
proc csvview::WriteFile {view path {sep ,}} {
    set text [Export $view $sep]
    set f [open $path w]
    try {
        fconfigure $f -encoding utf-8
        puts -nonewline $f $text
    } finally {
        close $f
    }
    return [tavrel size $view]
}

# ToDicts view: one dict per row, column name -> cell.
proc csvview::ToDicts {view} {
    set names [tavrel names $view]
    set width [llength $names]
    set out {}
    set cells [tavrel get $view]
    for {set i 0} {$i < [llength $cells]} {incr i $width} {
        set d {}
        foreach name $names cell [lrange $cells $i [expr {$i + $width - 1}]] {
            dict set d $name $cell
        }
        lappend out $d
    }
    return $out
}

# FromDicts dicts ?description?: a view with one row per dict. Without a
# description the columns are the keys in order of first appearance, typed
# as CSV columns are; a key a dict lacks is an empty cell.
proc csvview::FromDicts {dicts {description ""}} {
    set blanks {}
    if {$description ne ""} {
        set meta [tavrel mdef $description]
        set names [tavrel get $meta * name]
        foreach type [tavrel get $meta * type] {
            lappend blanks [expr {[string index $type 0] in {I L F D} ? 0 : ""}]
        }
    } else {
        set names {}
        foreach d $dicts {
            foreach k [dict keys $d] {
                if {$k ni $names} { lappend names $k }
            }
        }
    }
    set rows {}
    set values {}
    foreach d $dicts {
        set row {}
        foreach name $names blank $blanks {
            lappend row [expr {[dict exists $d $name] ? [dict get $d $name] : $blank}]
        }
        lappend rows $row
        lappend values {*}$row
    }
    if {$description ne ""} {
        return [tavrel def $description $values]
    }
    if {![llength $names]} { return [tavrel def {} {}] }
    return [lindex [fromRows $names $rows] 0]
}
