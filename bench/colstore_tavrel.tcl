# tavrel's side of colstore.tcl: the data as in-memory columns.
package require tavrel

proc load {n} {
    global v
    generateLists $n
    foreach col {k a c d ua bk bw} { set $col [tavrel coerce $::L($col) I] }
    foreach col {s us} { set $col [tavrel coerce $::L($col) S] }
    unset ::L
    set v(sort) [tavrel data [tavrel mdef {a:I s}] $a $s]
    set v(pair) [tavrel data [tavrel mdef {c:I d:I}] $c $d]
    set v(u) [tavrel data [tavrel mdef {a:I s}] $ua $us]
    set v(k) [tavrel data [tavrel mdef {k:I}] $k]
    set v(b) [tavrel data [tavrel mdef {k:I w:I}] $bk $bw]
    set v(kas) [tavrel data [tavrel mdef {k:I a:I s}] $k $a $s]
    set v(one) [tavrel def {k:I} 4242]
    tavrel save $v(kas) $::openFile
    # The same rows, ten to a subview, made in a child process.
    exec [info nameofexecutable] [file join $::here colstore_opensub.tcl] $::openFile $::openSubFile
}
proc run_sort {} { tavrel sortmap $::v(sort) }
proc check_sort {r} { orderSum [lrange $r 0 end] }
proc run_distinct {} { tavrel uniquemap $::v(pair) }
proc check_distinct {r} {
    set u [tavrel remap $::v(pair) $r]
    list [tavrel size $u] [expr {[tavrel sum $u c] + 1000 * [tavrel sum $u d]}]
}
proc run_intersect {} { tavrel isectmap $::v(sort) $::v(u) }
proc check_intersect {r} { rowsSum [lrange $r 0 end] }
proc run_except {} { tavrel exceptmap $::v(sort) $::v(u) }
proc check_except {r} { rowsSum [lrange $r 0 end] }
proc run_group {} {
    set g [tavrel group $::v(k) k rows]
    list $g [tavrel counts $g rows]
}
proc check_group {r} {
    lassign $r g counts
    set pairs {}
    foreach k [tavrel get $g * k] c [lrange $counts 0 end] { lappend pairs $k $c }
    groupSum $pairs
}
proc run_join {} {
    set j [tavrel ijoin $::v(k) $::v(b)]
    list [tavrel size $j] [tavrel sum $j w]
}
proc check_join {r} { set r }
proc run_filter {} { tavrel isectmap $::v(k) $::v(one) }
proc check_filter {r} { lrange [rowsSum [lrange $r 0 end]] 0 1 }
proc run_loopindex {} { tavrel loop $::v(k) -index {$(k) == 4242} }
proc check_loopindex {r} { lrange [rowsSum [lrange $r 0 end]] 0 1 }
proc run_open {} {
    set f [tavrel open $::openFile]
    tavrel get $f 0 s
}
proc check_open {r} { set r }
proc run_opensub {} {
    set f [tavrel open $::openSubFile]
    tavrel get [tavrel get $f 0 rows] 0 s
}
proc check_opensub {r} { set r }
proc run_save {} { tavrel save $::v(kas) $::saveFile }
proc check_save {r} { tavrel size $::v(kas) }
