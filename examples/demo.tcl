# A small tour of the tavrel view engine: build a view, read it, derive
# views from it and write it out as a column file.
package require tavrel

set people [tavrel def {name age:I city} {
    ann 34 paris   bob 27 berlin   cy 41 paris   dee 19 rome
}]

puts "columns:   [tavrel names $people] ([tavrel structdesc $people])"
puts "rows:      [tavrel size $people]"
puts "row 0:     [tavrel get $people 0]"
puts "ages:      [tavrel get $people * age]"
puts "last city: [tavrel get $people -1 city]"

foreach op {reverse sort unique} {
    if {![catch {tavrel $op $people} derived]} {
        puts [format "%-10s %s" "$op:" [tavrel get $derived * name]]
    }
}
if {![catch {tavrel emit $people} bytes]} {
    set back [tavrel load $bytes]
    puts "emitted:   [string length $bytes] bytes, reloaded [tavrel size $back] rows"
}
