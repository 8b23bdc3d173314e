# Writes the seed corpus: emitted files of every column type, nested and
# unstructured subviews, and hand-built files with memo lists, run-length
# bit columns and big-endian data.  Run: tclsh8.6 make_corpus.tcl DIR ?LONGDIR?
# LONGDIR receives the seeds with subview columns longer than a block of
# rows (a few KB each, so mutating them costs more: they have their own
# shorter run).
package require tavrel
set dir [lindex $argv 0]
file mkdir $dir
proc put {name bytes} {
    set ch [open [file join $::dir $name.col] wb]
    puts -nonewline $ch $bytes
    close $ch
}
set sub [tavrel def {n s:I} {a 1 b 2 c 3}]
put empty [tavrel emit 0]
put counted [tavrel emit 7]
put zerorows [tavrel emit [tavrel def {a b:I c:D} {}]]
put ints [tavrel emit [tavrel def {a:I b:I c:I} {0 1 -1 127 -128 300 32767 -32768 2147483647}]]
put widths [tavrel emit [tavrel def {a:I b:I c:I d:I} {1 3 15 100 0 2 7 -5}]]
put numbers [tavrel emit [tavrel def {a:L b:F c:D} {9000000000 1.5 2.25 -1 -0.5 1e300}]]
put strings [tavrel emit [tavrel def {a b:B} [list abc \x00\x01 {} {} xyz \xff]]]
put nested [tavrel emit [tavrel def {name {files {n s:I}}} [list d1 $sub d2 [tavrel def {n s:I} {}]]]]
put unstructured [tavrel emit [tavrel def {{v {}}} [list $sub [tavrel def {x:D {y {z:B}}} [list 1.5 [tavrel def z:B {q}]]]]]]
put objects [tavrel emit [tavrel data [tavrel mdesc a:O,b:I,c:S] {x y} {5 6} {p q}]]
set vals {}
for {set i 0} {$i < 300} {incr i} { lappend vals [expr {$i >= 100 && $i < 140}] }
put bits [tavrel emit [tavrel def a:I $vals]]
# Hand-built: memo list (row 1 from a memo entry with inline data), a
# run-length column of 200 rows, big-endian numbers.
proc vi {n} {
    set g [list [expr {($n & 0x7F) | 0x80}]]
    while {[set n [expr {$n >> 7}]] > 0} { set g [linsert $g 0 [expr {$n & 0x7F}]] }
    binary format c* $g
}
proc cfile {data toc {order JL}} {
    set tocPos [expr {8 + [string length $data]}]
    set tail [expr {$tocPos + [string length $toc]}]
    binary format a2ccIa*a*IIII $order 0x1A 0 [expr {$tail + 16}] $data $toc \
        0x80000000 $tail [expr {0x80000000 + $tail - $tocPos}] $tocPos
}
set memo [vi 1][vi 2][vi 0]q\0
put memo [cfile ab\0\x03$memo [vi 0][vi 3]a:S[vi 2][vi 3][vi 8][vi 1][vi 11][vi [string length $memo]][vi 12]]
put runlength [cfile [binary format B* 00000001100100001100100001100100] [vi 0][vi 3]a:I[vi 200][vi 4][vi 8]]
put bigendian [cfile [binary format SSWQ 300 -2 9000000000 1.5] [vi 0][vi 15]a:I,b:I,c:L,d:D[vi 1][vi 2][vi 8][vi 2][vi 10][vi 8][vi 12][vi 8][vi 20] LJ]
# A run-length column whose stream ends in many zero bits; a tiny file
# claiming 2^31-1 rows of run-length bits; two subview columns sharing one
# row TOC that refers to itself twice.
put runlength-padded [cfile [binary format B* 1000000010000000][string repeat \0 13] [vi 0][vi 3]a:I[vi 128][vi 15][vi 8]]
put huge-bits [cfile [binary format B* 1[string repeat 0 30][string repeat 1 31]] [vi 0][vi 3]a:I[vi 2147483647][vi 8][vi 8]]
set shared [vi 0][vi 7]a:V,b:V[vi 1][vi 14][vi 8][vi 14][vi 8]
put shared-subviews [cfile $shared [vi 0][vi 7]a:V,b:V[vi 1][vi 14][vi 8][vi 14][vi 8]]

# Subview columns longer than a block of rows, which are walked as they
# are read: one with a structure, mostly empty rows and stored ones at the
# block boundaries; one whose rows carry their own descriptions.
if {[llength $argv] > 1} {
    set dir [lindex $argv 1]
    file mkdir $dir
    set stored [vi 0][vi 1][vi 1][vi 0]\x05
    set rows {}
    for {set i 0} {$i < 4100} {incr i} { append rows [expr {$i in {0 4095 4096 4099} ? $stored : "[vi 0][vi 0]"}] }
    put long-structured [cfile $rows [vi 0][vi 6]f\[a:I\][vi 4100][vi [string length $rows]][vi 8]]
    set stored [vi 0][vi 3]a:I[vi 1][vi 1][vi 0]\x07
    set rows {}
    for {set i 0} {$i < 4100} {incr i} { append rows [expr {$i in {1 4095 4096 4098} ? $stored : "[vi 0][vi 0][vi 0]"}] }
    put long-own [cfile $rows [vi 0][vi 3]g:V[vi 4100][vi [string length $rows]][vi 8]]
}
