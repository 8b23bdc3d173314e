# columnfile.tcl -- finding a column file at the end of other bytes, for
# the scripts that take an executable apart from its archive (the wrap
# tool here, tools/mkarchive.tcl in the sources).  The rules are the
# engine's: a column file is found from its last 16 bytes, four big-endian
# words of which the first starts with the byte 0x80, the second is the
# column file's length less the tail and the fourth the position of its
# top-level TOC, which lies after the 8-byte header and before the tail.
# Sourced directly, without a package entry.

package require Tcl 8.6
namespace eval ::tvtcl {}

# Where the column file at the end of the host bytes DATA starts, or the
# length of DATA when it carries none.
proc ::tvtcl::columnFileStart {data} {
    set n [string length $data]
    if {$n > 24 && [binary scan $data @[expr {$n - 16}]cux3Iux4Iu mark w1 w3] == 3
            && $mark == 0x80 && $w1 >= 8 && $w1 + 16 <= $n && $w1 + 16 < 0x80000000
            && $w3 >= 8 && $w3 < $w1} {
        return [expr {$n - ($w1 + 16)}]
    }
    return $n
}
