# Helpers shared by the engine suites (sourced by each; they run in tclsh8.6
# with the extension and inside the runtime alike).

# Every cell of every row, row after row.
proc rows {v} { tavrel get $v * * }

# ---- files ---------------------------------------------------------------

proc readFile {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

proc writeFile {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}

# ---- byte-level column file builder --------------------------------------

proc hex {bytes} { binary encode hex $bytes }
proc unhex {h} { binary decode hex $h }

# Varint: 7-bit groups, most significant first, top bit set on the last.
proc vi {n} {
    set groups [list [expr {($n & 0x7F) | 0x80}]]
    while {[set n [expr {$n >> 7}]] > 0} {
        set groups [linsert $groups 0 [expr {$n & 0x7F}]]
    }
    binary format c* $groups
}
# A column reference: size, and the position when the size is not 0.
proc ref {size {pos 0}} {
    if {$size == 0} { return [vi 0] }
    return [vi $size][vi $pos]
}
# A whole column file: header, `data` from position 8, the TOC, the tail.
# `order` J writes the little-endian marker, L the big-endian one; `mark`
# is the tail's mark of the TOC length (0x90000000 in a modification set).
proc cfile {data toc {order J} {mark 0x80000000}} {
    set toc [encoding convertto iso8859-1 $toc]
    set tocPos [expr {8 + [string length $data]}]
    set tail [expr {$tocPos + [string length $toc]}]
    set head [expr {$order eq "J" ? "JL" : "LJ"}]
    return [binary format a2ccIa*a*IIII $head 0x1A 0 [expr {$tail + 16}] $data $toc \
                0x80000000 $tail [expr {$mark + $tail - $tocPos}] $tocPos]
}
# TOC of a top-level view: reserved, description, row count, references.
proc toc {desc rows args} {
    return [vi 0][vi [string length $desc]]$desc[vi $rows][join $args ""]
}
# The four tail words.
proc tailwords {bytes} {
    binary scan $bytes @[expr {[string length $bytes] - 16}]IuIuIuIu w0 w1 w2 w3
    list $w0 $w1 $w2 $w3
}
