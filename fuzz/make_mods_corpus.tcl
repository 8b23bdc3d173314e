# Writes the seed corpus of the modification-set fuzz target: sets of
# every part (deletions, changed cells of each type, nested subview edits,
# insertions, run-length bitmaps) made against the base of modsets_base.tcl.
# Run: tclsh8.6 make_mods_corpus.tcl DIR
package require tavrel
source [file join [file dirname [info script]] modsets_base.tcl]
set dir [lindex $argv 0]
file mkdir $dir
set base [modsBase]
proc put {name m} {
    set ch [open [file join $::dir $name.mods] wb]
    puts -nonewline $ch [tavrel emitmods $m]
    close $ch
}
put nochange [tavrel delete [tavrel insert $base 0 [tavrel first $base 1]] 0 1]
put deleted [tavrel delete $base 1 2]
put ints [tavrel set $base 0 i 7 l -1]
put floats [tavrel set $base 3 f 2.5 d 1e-300]
put texts [tavrel set $base 2 s hello b [binary format c3 {0 0 7}]]
put subview [tavrel set $base 1 v [tavrel def {x:I y} {9 q}] u [tavrel def w:I 5]]
set m [tavrel set $base 0 v [tavrel insert [tavrel get $base 0 v] 1 [tavrel def {x:I y} {5 e}]]]
put nested [tavrel set $m 1 u [tavrel set [tavrel get $base 1 u] 1 y changed]]
put inserted [tavrel insert $base 2 [tavrel first $base 2]]
set many $base
for {set i 0} {$i < 51} {incr i} { set many [tavrel insert $many 1 $base] }
put runlength [tavrel set $many 100 s far]
set all [tavrel delete $base 0 1]
tavrel set $all 0 s x
tavrel insert $all 1 [tavrel reverse $base]
put mixed $all
