# The fixed base view of the modification-set fuzz target: every stored
# column type, a subview column with a structure and one without.
proc modsBase {} {
    set sub [tavrel def {x:I y} {1 a 2 b 3 c}]
    set own [tavrel def {p:D {q {r:B}}} [list 1.5 [tavrel def r:B {z}]]]
    tavrel def {i:I l:L f:F d:D s:S b:B {v {x:I y}} {u {}}} [list \
        1 10000000000 0.5 1.25 one [binary format c2 {0 1}] $sub $own \
        -2 -5 1.5 -3e10 two {} [tavrel def {x:I y} {}] $sub \
        300 0 0 0 {} bytes $sub [tavrel def {a} {x y}] \
        4 4 4 4 four [binary format c 255] $sub 3]
}
