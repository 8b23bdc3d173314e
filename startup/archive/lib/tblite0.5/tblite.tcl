# tblite.tcl --
#
#	The Tabbind command set (channel, cursor, file, get, loop, select,
#	view) on top of tavrel. Data is addressed by path strings: a database
#	handle followed by steps, ".name" to descend into the subview column
#	name of the current row, "!n" to make row n current (row 0 until the
#	first "!"). A final "!n" names the row that get, cursor and loop work
#	on; "db.dirs!3.files!7" is row 7 of the files of dirs row 3.
#
#	    tblite::emulateTabbind
#	    tb::file open db archive.tvr
#	    tb::loop c db.dirs { puts [tb::get $c name] }

package require Tcl 8.6
package require tavrel
package provide tblite 0.5

namespace eval tblite {
    # handle -> root view; "?" and ":" memoise the last path resolved
    # (without its row suffix) and the view it denotes
    variable tbdb
    # handle -> the file name it was opened from
    variable tbpath
    array set tbdb {}
    array set tbpath {}
}

# Defines the emulated commands in namespace ns as aliases of this
# package's procedures; with TBLITE_DEBUG set every call is traced.
proc tblite::emulateTabbind {{ns ::tb}} {
    namespace eval $ns {}
    foreach cmd {channel cursor file get loop select view} {
        if {[info exists ::env(TBLITE_DEBUG)]} {
            interp alias {} ${ns}::$cmd {} ::tblite::debug ::tblite::$cmd
        } else {
            interp alias {} ${ns}::$cmd {} ::tblite::$cmd
        }
    }
}

# Runs a call in the caller's scope, printing it and (the start of) its
# result.
proc tblite::debug {args} {
    puts ">>> $args"
    set result [uplevel 1 $args]
    set shown [string range $result 0 49]
    regsub -all {[^ -~]} $shown ? shown
    puts " << [string length $result]: $shown"
    return $result
}

proc tblite::clearMemo {} {
    variable tbdb
    unset -nocomplain tbdb(?) tbdb(:)
}

# The path without a final "!" row step.
proc tblite::stripRow {path} {
    regsub {![^.!]*$} $path ""
}

# The row in force at the end of a path: the number of its last "!" step,
# 0 when there is none.
proc tblite::rowOf {path} {
    if {[regexp {.*!([^.!]*)} $path -> row]} { return $row }
    return 0
}

# Resolves a path to the view it denotes; a step into a missing column or
# row gives the empty view 0.
proc tblite::tb_obj {path} {
    variable tbdb
    set key [stripRow $path]
    if {[info exists tbdb(?)] && $tbdb(?) eq $key} {
        return $tbdb(:)
    }
    regexp {^([^.!]*)(.*)$} $key -> db steps
    if {$db in {? :} || ![info exists tbdb($db)]} {
        return -code error "unknown database \"$db\""
    }
    set v $tbdb($db)
    set row 0
    foreach step [regexp -all -inline {[.!][^.!]*} $steps] {
        set arg [string range $step 1 end]
        if {[string index $step 0] eq "!"} {
            set row $arg
            continue
        }
        # Only subview columns lead anywhere: another cell's text must not
        # be taken for a view.
        set c [lsearch -exact [tavrel names $v] $arg]
        if {$c < 0 || [string index [lindex [tavrel types $v] $c] 0] ne "V"
                || [catch {tavrel get $v $row $c} v]} {
            return 0
        }
    }
    set tbdb(?) $key
    set tbdb(:) $v
    return $v
}

proc tblite::file {{cmd ""} args} {
    variable tbdb
    variable tbpath
    switch -- $cmd {
        open {
            lassign $args db name
            clearMemo
            if {$name eq ""} {
                set tbdb($db) 0
            } else {
                set tbdb($db) [tavrel open $name]
            }
            set tbpath($db) $name
            return $db
        }
        load {
            lassign $args db chan
            fconfigure $chan -translation binary
            set data [read $chan]
            set tbdb($db) [tavrel load $data]
            # The handle may have been resolved before: forget old paths.
            clearMemo
            set tbpath($db) ""
            return $db
        }
        close {
            lassign $args db
            clearMemo
            unset tbdb($db) tbpath($db)
            return
        }
        views {
            lassign $args db
            return [tavrel get $tbdb($db) @ * 0]
        }
        "" {
            return [array get tbpath]
        }
        default {
            return -code error "tbfile $cmd?"
        }
    }
}

proc tblite::view {cmd path args} {
    switch -- $cmd {
        info {
            return [tavrel names [tb_obj $path]]
        }
        layout {
            return NOTYET
        }
        size {
            set n [tavrel size [tb_obj $path]]
            if {[llength $args] && [lindex $args 0] != $n} {
                return -code error "view resizing not supported"
            }
            return $n
        }
        default {
            return -code error "tbview $cmd?"
        }
    }
}

proc tblite::cursor {cmd var args} {
    upvar 1 $var cur
    switch -- $cmd {
        position - pos {
            if {[llength $args] == 0} {
                if {[regexp {!(-?[0-9]+)$} $cur -> row]} { return $row }
                return -1
            }
            set row [lindex $args 0]
            set cur [stripRow $cur]!$row
            return $row
        }
        create - incr {
            return -code error -errorcode [list TCL LOOKUP COMMAND "cursor $cmd"] \
                "invalid command name \"cursor $cmd\""
        }
        default {
            return -code error "tbcursor $cmd?"
        }
    }
}

# get path ?-size? ?column ...?: values (or their lengths) of the path's
# row; without columns, name/value pairs of all columns.
proc tblite::get {path args} {
    set v [tb_obj $path]
    set row [rowOf $path]
    set sizes [expr {[lindex $args 0] eq "-size"}]
    if {$sizes} { set args [lrange $args 1 end] }
    set pairs [expr {[llength $args] == 0}]
    set cols [expr {$pairs ? [tavrel names $v] : $args}]
    set result {}
    foreach col $cols {
        set value [tavrel get $v $row $col]
        if {$sizes} { set value [string length $value] }
        if {$pairs} { lappend result $col }
        lappend result $value
    }
    if {[llength $cols] == 1} { return $value }
    return $result
}

# loop cursor ?path? ?first ?limit ?step??? body: sets the cursor to each
# row's path in turn and runs the body in the caller's scope.
proc tblite::loop {var args} {
    upvar 1 $var cursor
    set limit ""
    set step 1
    switch -- [llength $args] {
        1 { set body [lindex $args 0]; set path [stripRow $cursor]; set first 0 }
        2 { lassign $args path body; set first 0 }
        3 { lassign $args path first body }
        4 { lassign $args path first limit body }
        5 { lassign $args path first limit step body }
        default { return -code error "tbloop arg count?" }
    }
    if {![string is integer -strict $step] || $step == 0} {
        return -code error "tbloop step $step?"
    }
    set n [tavrel size [tb_obj $path]]
    if {$limit eq "" || ($step > 0 && $limit > $n)} { set limit $n }
    if {$step < 0 && $limit < -1} { set limit -1 }
    for {set i $first} {$step > 0 ? $i < $limit : $i > $limit} {incr i $step} {
        set cursor $path!$i
        set code [catch {uplevel 1 $body} msg opts]
        switch -- $code {
            0 - 4 {}
            3 { break }
            1 - 2 {
                dict incr opts -level
                return -options $opts $msg
            }
            default { return -code $code $msg }
        }
    }
    return
}

# Row numbers of rows whose value in one of the columns matches the key,
# by the given match mode.
proc tblite::matching {v rows cols key mode} {
    set values {}
    foreach col $cols { lappend values [tavrel get $v * $col] }
    set kept {}
    foreach r $rows {
        foreach column $values {
            set value [lindex $column $r]
            switch -- $mode {
                -glob { set hit [string match $key $value] }
                -globnc { set hit [string match -nocase $key $value] }
                -keyword { set hit [regexp -nocase "\\m$key" $value] }
                default { set hit [expr {$value eq $key}] }
            }
            if {$hit} {
                lappend kept $r
                break
            }
        }
    }
    return $kept
}

# Reorders rows (row numbers of v) by key columns, ties keeping their
# current order. A descending pass sorts the reversed order ascending and
# reverses the result, which keeps equal keys in order too.
proc tblite::sortRows {v rows cols descending} {
    set keys [tavrel remap [tavrel colmap $v $cols] $rows]
    if {$descending} { set keys [tavrel reverse $keys] }
    set order [tavrel get [tavrel sort [tavrel tag $keys N]] * -1]
    if {$descending} { set order [lreverse $order] }
    set last [expr {[llength $rows] - 1}]
    set sorted {}
    foreach p $order {
        if {$descending} { set p [expr {$last - $p}] }
        lappend sorted [lindex $rows $p]
    }
    return $sorted
}

# select path ?criterion ...?: row numbers of the rows meeting every
# criterion (column list and key, after an optional -glob, -globnc or
# -keyword), ordered by -sort/-rsort keys (the first key decides), then
# cut by -first and -count.
proc tblite::select {path args} {
    set v [tb_obj $path]
    set rows {}
    set n [tavrel size $v]
    for {set r 0} {$r < $n} {incr r} { lappend rows $r }
    set sorts {}
    set first 0
    set count -1
    set mode ""
    while {[llength $args]} {
        set args [lassign $args word]
        switch -- $word {
            -sort - -rsort {
                set args [lassign $args col]
                set sorts [linsert $sorts 0 $col [expr {$word eq "-rsort"}]]
            }
            -first { set args [lassign $args first] }
            -count { set args [lassign $args count] }
            -glob - -globnc - -keyword { set mode $word }
            default {
                set args [lassign $args key]
                set rows [matching $v $rows $word $key $mode]
                set mode ""
            }
        }
    }
    foreach {col descending} $sorts {
        set rows [sortRows $v $rows $col $descending]
    }
    set rows [lrange $rows $first end]
    if {$count >= 0} { set rows [lrange $rows 0 [expr {$count - 1}]] }
    return $rows
}

# A memory channel holding the value of a cell, open for reading.
proc tblite::channel {path column mode} {
    if {$mode ne "r"} {
        return -code error "tbchannel? mode $mode"
    }
    package require vfs
    set value [tavrel get [tb_obj $path] [rowOf $path] $column]
    set chan [vfs::memchan]
    fconfigure $chan -translation binary
    puts -nonewline $chan $value
    seek $chan 0
    return $chan
}
