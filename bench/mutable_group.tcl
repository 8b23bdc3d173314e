# Grouping, joins, mutable views and modification sets against SQLite (in
# memory, data loaded before timing).  Prints one line per task with both
# times, and the size of a modification set against the whole view.
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/mutable_group.tcl ?rows? ?groups? ?edits?
package require tavrel
package require sqlite3

lassign [concat $argv {1000000 100000 10000}] n groups edits
set n [expr {int($n)}]
set groups [expr {int($groups)}]
set edits [expr {int($edits)}]
expr {srand(20240601)}

proc ms {script} {
    set t [lindex [time {uplevel 1 $script} 1] 0]
    return [format %.1f [expr {$t / 1000.0}]]
}
proc line {what ours theirs} {
    puts [format "%-44s tavrel %9s ms   sqlite %9s ms   %s" $what $ours $theirs \
              [expr {$ours < $theirs ? "faster" : "SLOWER"}]]
}

# The data: a (k, v) with n rows and keys in 0 .. groups-1, b (k, w) with
# one row per key.
set ks {}
set vs {}
for {set i 0} {$i < $n} {incr i} {
    lappend ks [expr {int(rand() * $groups)}]
    lappend vs $i
}
set bk {}
set bw {}
for {set k 0} {$k < $groups} {incr k} {
    lappend bk $k
    lappend bw [expr {$k * 3}]
}
set a [tavrel data [tavrel mdef {k:I v:I}] [tavrel coerce $ks I] [tavrel coerce $vs I]]
set b [tavrel data [tavrel mdef {k:I w:I}] [tavrel coerce $bk I] [tavrel coerce $bw I]]
tavrel size $a
tavrel size $b

sqlite3 db :memory:
db eval {CREATE TABLE a(k INTEGER, v INTEGER); CREATE TABLE b(k INTEGER PRIMARY KEY, w INTEGER)}
db transaction {
    foreach k $ks v $vs { db eval {INSERT INTO a VALUES($k, $v)} }
    foreach k $bk w $bw { db eval {INSERT INTO b VALUES($k, $w)} }
}

puts "rows $n, groups $groups, edits $edits"

# GROUP BY count: the group keys and their counts as lists.
set ours [ms {
    set g [tavrel group $a k rows]
    set counts [lrange [tavrel counts $g rows] 0 end]
    set keys [lrange [tavrel get $g * k] 0 end]
}]
set theirs [ms { set sq [db eval {SELECT k, count(*) FROM a GROUP BY k}] }]
if {[llength $counts] != [llength $sq] / 2} { error "group counts differ" }
line "group by key, then counts" $ours $theirs

# JOIN: the matching row pairs, counted.
set ours [ms { set nj [tavrel size [tavrel ijoin $a $b]] }]
set theirs [ms { set sq [db eval {SELECT count(*) FROM a JOIN b USING (k)}] }]
if {$nj != $sq} { error "join sizes differ: $nj $sq" }
line "ijoin (inner join), row count" $ours $theirs

set ours [ms {
    set j [tavrel join $a $b m]
    set total [tavrel sum [tavrel data [tavrel mdef c:I] [tavrel counts $j m]] c]
}]
set theirs [ms { set sq [db eval {SELECT count(b.w) FROM a LEFT JOIN b USING (k)}] }]
if {$total != $sq} { error "left join counts differ: $total $sq" }
line "join (nested left join), match count" $ours $theirs

set ours [ms { set sum [tavrel sum [tavrel ijoin $a $b] w] }]
set theirs [ms { set sq [db eval {SELECT sum(w) FROM a JOIN b USING (k)}] }]
if {$sum != $sq} { error "join sums differ: $sum $sq" }
line "ijoin, sum over a column of B" $ours $theirs

# UPDATE/INSERT: random sets and inserts of one row each.
set ops {}
for {set e 0} {$e < $edits} {incr e} {
    lappend ops [expr {rand() < 0.5}] [expr {int(rand() * $n)}] [expr {int(rand() * 1000000)}]
}
set one [tavrel def {k:I v:I} {7 7}]
set ours [ms {
    set m $a
    foreach {ins row value} $ops {
        if {$ins} {
            set m [tavrel insert $m $row $one]
        } else {
            set m [tavrel set $m $row v $value]
        }
    }
}]
set theirs [ms {
    db transaction {
        foreach {ins row value} $ops {
            if {$ins} {
                db eval {INSERT INTO a VALUES(7, 7)}
            } else {
                db eval {UPDATE a SET v = $value WHERE rowid = $row + 1}
            }
        }
    }
}]
line "$edits random sets and inserts" $ours $theirs

# The changes as a modification set against the whole view.
proc sizes {what m base} {
    set tMods [ms { set mods [tavrel emitmods $m] }]
    set tWhole [ms { set whole [tavrel emit $m] }]
    set tLoad [ms { set back [tavrel loadmods $mods $base] }]
    if {[tavrel compare $back $m] != 0} { error "modification set does not reproduce the view" }
    puts [format "%-44s %9s ms, %d bytes (loadmods %s ms)" "emitmods, $what" $tMods \
              [string length $mods] $tLoad]
    puts [format "%-44s %9s ms, %d bytes: the set is %.1fx smaller" "emit of the whole view" $tWhole \
              [string length $whole] [expr {double([string length $whole]) / [string length $mods]}]]
}
sizes "the sets and inserts above" $m $a
set m $a
foreach {ins row value} $ops { set m [tavrel set $m $row v $value] }
sizes "$edits random sets" $m $a
