# Soak: a long run of mixed operations (derived views, sorting, sets,
# inserts and deletes on a mutable view, modification sets written and
# applied, files saved and opened, interpreters created with the engine and
# deleted), with the resident memory sampled every tenth of the run.  The
# growth per 10^5 operations should be flat once the first samples have
# warmed the allocators up.
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/soak.tcl ?ops? ?dir?
package require tavrel

lassign [concat $argv [list 1000000 [file join [pwd] soak-files]]] ops dir
set ops [expr {int($ops)}]
file mkdir $dir
set file [file join $dir soak.tvr]
expr {srand(20261221)}

proc rss_kb {} {
    set ch [open /proc/self/status r]
    set text [read $ch]
    close $ch
    regexp {VmRSS:\s+(\d+)} $text - kb
    return $kb
}

set rows {}
for {set i 0} {$i < 1000} {incr i} { lappend rows k[expr {$i % 97}] $i }
set base [tavrel def {k n:I} $rows]
set extra [tavrel def {k n:I} {x 1 y 2 z 3}]
set m [tavrel set $base 0 n 0]

# One operation of each kind; the mutable view m stays near its size, and
# is made anew now and then so that what it holds stays bounded.
proc step {i} {
    global base extra m file
    set n [tavrel size $m]
    set r [expr {int(rand() * $n)}]
    switch [expr {$i % 16}] {
        0 { tavrel size [tavrel concat [tavrel reverse $base] [tavrel take $extra 5]] }
        1 { tavrel get [tavrel sort $m] 0 k }
        2 { tavrel sum [tavrel unique [tavrel first $m 50]] n }
        3 - 4 - 5 { tavrel set $m $r n $i k s$i }
        6 { set m [tavrel insert $m $r $extra] }
        7 { set m [tavrel delete $m $r [expr {min(3, $n - $r)}]] }
        8 {
            set back [tavrel loadmods [tavrel emitmods $m] $base]
            tavrel size $back
        }
        9 {
            if {$i % 160 == 9} {
                tavrel save [tavrel first $m 100] $file
                set v [tavrel open $file]
                tavrel sum $v n
            }
        }
        10 {
            if {$i % 160 == 10} {
                set c [interp create -safe]
                load {} tavrel $c
                $c eval {tavrel size [tavrel def {a:I} {1 2 3}]}
                interp delete $c
            }
        }
        11 { lrange [tavrel get [tavrel slice $m 1 7 20] * n] 0 end }
        12 { string length [tavrel pair [tavrel first $m 10] [tavrel first $base 10]] }
        13 { tavrel sum $m n }
        14 { tavrel size [tavrel group $m k rows] }
        15 { if {$i % 10000 == 15} { set m [tavrel set $base 0 n 0] } }
    }
}

set chunk [expr {max(1, $ops / 10)}]
set start [rss_kb]
set prev $start
puts [format "ops %d, resident memory sampled every %d ops (start %d KB)" $ops $chunk $start]
set t0 [clock milliseconds]
for {set i 0} {$i < $ops} {incr i} {
    step $i
    if {($i + 1) % $chunk == 0} {
        set now [rss_kb]
        set per [expr {($now - $prev) * 100000.0 / $chunk}]
        puts [format "%9d ops  %8d KB  %+8d KB since last  %+9.1f KB per 10^5 ops  %6.1f s" \
                  [expr {$i + 1}] $now [expr {$now - $prev}] $per [expr {([clock milliseconds] - $t0) / 1000.0}]]
        set prev $now
    }
}
file delete -force $dir
