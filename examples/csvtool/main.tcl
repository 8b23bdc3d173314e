# csvtool -- a CSV tool shipped as one file:
#
#   zorbix -wrap csvtool examples/csvtool
#   ./csvtool people.csv            ;# the table, as relalg's dump shows it
#   ./csvtool people.csv age        ;# sorted by the column age, descending
#   ./csvtool people.csv age out.csv ;# ... and written to out.csv
package require csvview
package require relalg

if {[llength $argv] < 1 || [llength $argv] > 3} {
    puts stderr "usage: csvtool FILE.csv ?COLUMN? ?OUTPUT.csv?"
    exit 2
}
lassign $argv path column output
if {[catch {csvview::ReadFile $path} v]} {
    puts stderr "csvtool: $v"
    exit 1
}
if {$column ne ""} {
    if {$column ni [tavrel names $v]} {
        puts stderr "csvtool: no column \"$column\" in $path (columns: [join [tavrel names $v] {, }])"
        exit 1
    }
    set v [view $v sorton - $column]
}
puts "[tavrel size $v] rows: [tavrel structdesc $v]"
puts [view $v dump]
if {$output ne ""} {
    csvview::WriteFile $v $output
}
