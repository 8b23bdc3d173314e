# zorbix demo: a single-file application.  This main.tcl travels in the
# executable's own archive together with planets.txt; it writes the table
# as a column file, maps it back with tavrel and queries it.
set here [file dirname [info script]]
set f [open [file join $here planets.txt]]
set rows [lsearch -all -inline -not [split [read $f] \n] {}]
close $f

set planets [tavrel def {name moons:I radius:D} [join $rows]]
set chan [file tempfile path zorbix-demo.tvr]
close $chan
tavrel save $planets $path
set table [tavrel open $path]

puts "running from  [file tail $::tcl::zorbixpath], a single executable"
puts "column file   [file size $path] bytes, [tavrel get $table #] rows: [tavrel structdesc $table]"
puts [format "%-10s %6s %10s" planet moons "radius/km"]
tavrel loop $table row {
    puts [format "%-10s %6d %10.1f" $row(name) $row(moons) $row(radius)]
}
set total 0
foreach m [tavrel get $table * moons] { incr total $m }
puts "moons in all  $total"
set big [tavrel loop $table -where { $(radius) > 20000 }]
puts "giants        [tavrel get $big * name]"
file delete $path
