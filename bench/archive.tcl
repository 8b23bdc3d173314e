# Files inside the runtime's archive against files on disk, in one run:
# reading Tcl's library files, stat and reading of a 100 MB file in an
# archive, start-up of an empty script, `tavrel open` of a 100 MB column
# file inside an archive, and `package require` of 20 packages carried in
# an application's archive.  Peers: tclsh8.6 on the same files on disk.
#   tclsh8.6 bench/archive.tcl ?ZORBIX? ?RUNS?
set zorbix [file normalize [expr {[llength $argv] > 0 ? [lindex $argv 0] : "build/zorbix"}]]
set runs [expr {[llength $argv] > 1 ? [lindex $argv 1] : 31}]
set tclsh [auto_execok tclsh8.6]
set work [file join [pwd] bench-archive-[pid]]
file mkdir $work

proc writeFile {path data} {
    set f [open $path w]
    fconfigure $f -translation binary
    puts -nonewline $f $data
    close $f
    return $path
}

# Runs a script in a new process (zorbix or tclsh8.6); returns its output.
proc run {exe script args} {
    set path [writeFile [file join $::work script-[incr ::scripts].tcl] $script]
    exec {*}$exe $path {*}$args 2>@1
}

proc median {values} {
    set s [lsort -real $values]
    lindex $s [expr {[llength $s] / 2}]
}

proc row {label ours peer {unit ms}} {
    set ratio [expr {$peer > 0 ? $ours / double($peer) : 0}]
    puts [format "  %-44s %10.3f %10.3f %s  ratio %.2f" $label $ours $peer $unit $ratio]
}

set memProc {
    # KB of a /proc/self/status entry of the child process.
    proc mem {key} {
        set f [open /proc/self/status]
        try { regexp "$key:\\s+(\\d+)" [read $f] -> kb } finally { close $f }
        return $kb
    }
}

# ---- 1. reading library files ------------------------------------------------
# The same relative paths on both sides: Tcl's script files and encodings.
set readScript {
    set names [lindex $argv 0]
    set lib [info library]
    set t [clock microseconds]
    for {set i 0} {$i < 20} {incr i} {
        foreach n $names {
            set f [open [file join $lib $n]]
            read $f
            close $f
        }
    }
    puts [expr {([clock microseconds] - $t) / 1000.0}]
}
set names [run $zorbix {
    set lib [info library]
    set names {}
    foreach p [concat [glob -dir $lib *.tcl] [glob -dir [file join $lib encoding] *.enc]] {
        lappend names [string range $p [string length $lib/] end]
    }
    puts $names
}]
set onDisk [lmap n $names {expr {[file exists [file join [info library] $n]] ? $n : [continue]}}]
set ours {}
set peer {}
for {set i 0} {$i < 5} {incr i} {
    lappend ours [run $zorbix $readScript $onDisk]
    lappend peer [run $tclsh $readScript $onDisk]
}
puts "reading [llength $onDisk] library files 20 times (open, read, close), median of 5 processes:"
puts [format "  %-44s %10s %10s" "" zorbix tclsh8.6]
row "archive vs disk (target ratio <= 1.2)" [median $ours] [median $peer]

# ---- 2. a 100 MB file in an archive ---------------------------------------------
set big [file join $work big.tvr]
set bigRaw [file join $work big-raw.tvr]
set bigDisk [file join $work big.txt]
run $zorbix [string map [list @BIG@ [list $big] @RAW@ [list $bigRaw] @DISK@ [list $bigDisk]] {
    # 100 MB of numbered lines: compressible, but not to nothing.
    set chunk ""
    for {set i 0} {$i < 20000} {incr i} {
        append chunk [format "%08d some text of the line %x\n" $i [expr {$i * 2654435761 % 4294967291}]]
    }
    set data [string repeat $chunk [expr {100000000 / [string length $chunk]}]]
    set f [open @DISK@ w]
    fconfigure $f -translation binary
    puts -nonewline $f $data
    close $f
    set fdesc {name size:I date:I contents:B}
    set ddesc [list name parent:I [list files $fdesc]]
    foreach {out contents} [list @BIG@ [zlib compress $data 1] @RAW@ $data] {
        set dirs [tavrel def $ddesc [list <root> -1 [tavrel def $fdesc [list big.txt [string length $data] 0 $contents]]]]
        set f [open $out w]
        fconfigure $f -translation binary
        tavrel write [tavrel def [list [list dirs $ddesc]] [list $dirs]] $f
        close $f
    }
}]
set statScript [string map [list @MEM@ $memProc] {
    @MEM@
    set path [lindex $argv 0]
    if {[llength $argv] > 1} {
        set m [file join [pwd] mnt-[pid]]
        vfs::tbcl::Mount $path $m
        set path [file join $m big.txt]
    }
    # Allocated memory only: pages of a mapped archive are the page cache's.
    set before [mem RssAnon]
    set size [time {file size $path} 100]
    set stat [time {file stat $path s} 100]
    set grown [expr {[mem RssAnon] - $before}]
    set t [clock microseconds]
    set f [open $path]
    fconfigure $f -translation binary
    set n 0
    set peak 0
    while {![eof $f]} {
        incr n [string length [read $f 1048576]]
        set peak [expr {max($peak, [mem RssAnon] - $before)}]
    }
    close $f
    set readMs [expr {([clock microseconds] - $t) / 1000.0}]
    puts [list [lindex $size 0] [lindex $stat 0] $grown $readMs $peak $n]
}]
puts "a 100 MB file (file size, file stat: microseconds; memory: KB; read in 1 MB pieces):"
puts [format "  %-44s %10s %10s" "" zorbix tclsh8.6]
lassign [run $tclsh $statScript $bigDisk] dsize dstat dgrown dread dhwm
foreach {label archive} [list "compressed in an archive" $big "stored in an archive" $bigRaw] {
    lassign [run $zorbix $statScript $archive mount] size stat grown readMs hwm n
    puts "  $label (read $n bytes):"
    row "    file size (target < 1000 us)" $size $dsize us
    row "    file stat" $stat $dstat us
    row "    allocated memory growth" $grown $dgrown KB
    row "    read whole through the channel" $readMs $dread ms
    row "    peak allocated growth while reading (<=16MB)" $hwm $dhwm KB
}

# ---- 3. start-up ------------------------------------------------------------
set empty [writeFile [file join $work empty.tcl] ""]
set ratios {}
set zt {}
set tt {}
for {set i 0} {$i < $runs} {incr i} {
    set t0 [clock microseconds]
    exec $tclsh $empty
    set t1 [clock microseconds]
    exec $zorbix $empty
    set t2 [clock microseconds]
    lappend tt [expr {($t1 - $t0) / 1000.0}]
    lappend zt [expr {($t2 - $t1) / 1000.0}]
    lappend ratios [expr {double($t2 - $t1) / ($t1 - $t0)}]
}
puts "start-up of an empty script, $runs paired runs, medians:"
puts [format "  %-44s %10s %10s" "" zorbix tclsh8.6]
row "process time (target ratio <= 1.2)" [median $zt] [median $tt]
puts [format "  %-44s %10.2f" "median of the paired ratios" [median $ratios]]

# ---- 4. tavrel open of a 100 MB column file inside an archive ---------------------
set colDisk [file join $work col.tvr]
set colArchive [file join $work col-archive.tvr]
run $zorbix [string map [list @COL@ [list $colDisk] @ARCH@ [list $colArchive]] {
    set rows {}
    set blob [string repeat "0123456789abcdef" 65536]
    for {set i 0} {$i < 100} {incr i} { lappend rows $i $blob }
    set f [open @COL@ w]
    fconfigure $f -translation binary
    tavrel write [tavrel def {n:I b:B} $rows] $f
    close $f
    set f [open @COL@ rb]
    set data [read $f]
    close $f
    set fdesc {name size:I date:I contents:B}
    set ddesc [list name parent:I [list files $fdesc]]
    set dirs [tavrel def $ddesc [list <root> -1 [tavrel def $fdesc [list col.tvr [string length $data] 0 $data]]]]
    set f [open @ARCH@ w]
    fconfigure $f -translation binary
    tavrel write [tavrel def [list [list dirs $ddesc]] [list $dirs]] $f
    close $f
}]
lassign [run $zorbix [string map [list @MEM@ $memProc] {
    @MEM@
    lassign $argv disk archive
    set m [file join [pwd] colmnt-[pid]]
    vfs::tbcl::Mount $archive $m
    set inside [file join $m col.tvr]
    tavrel open $inside
    tavrel open $disk
    set before [mem RssAnon]
    set a [lindex [time {tavrel open $inside} 200] 0]
    set d [lindex [time {tavrel open $disk} 200] 0]
    set v [tavrel open $inside]
    puts [list $a $d [expr {[mem RssAnon] - $before}] [tavrel size $v]]
}] $colDisk $colArchive] inside disk grown size
puts "tavrel open of a 100 MB column file ($size rows), microseconds:"
puts [format "  %-44s %10s %10s" "" archive disk]
row "inside a mounted archive vs on disk (<= 2x)" $inside $disk us
puts [format "  %-44s %10d KB" "allocated memory growth over 400 opens" $grown]

# ---- 5. package require of 20 packages ----------------------------------------
set pkgs [file join $work pkgs]
for {set i 0} {$i < 20} {incr i} {
    set dir [file join $pkgs lib benchpkg$i]
    file mkdir $dir
    set body ""
    for {set p 0} {$p < 30} {incr p} {
        append body "proc ::benchpkg$i\::p$p {a b} { expr {\$a + \$b * $p} }\n"
    }
    writeFile [file join $dir benchpkg$i.tcl] "namespace eval ::benchpkg$i {}\n$body\npackage provide benchpkg$i 1.0\n"
    writeFile [file join $dir pkgIndex.tcl] \
        "package ifneeded benchpkg$i 1.0 \[list source \[file join \$dir benchpkg$i.tcl\]\]\n"
}
writeFile [file join $pkgs main.tcl] {
    if {[info exists ::benchLib]} { lappend auto_path $::benchLib }
    set t [clock microseconds]
    for {set i 0} {$i < 20} {incr i} { package require benchpkg$i }
    puts [expr {([clock microseconds] - $t) / 1000.0}]
}
set app [file join $work app]
exec $zorbix -wrap $app $pkgs
set ours {}
set peer {}
for {set i 0} {$i < 9} {incr i} {
    lappend ours [exec $app]
    lappend peer [run $tclsh "set ::benchLib [list [file join $pkgs lib]]; source [list [file join $pkgs main.tcl]]"]
}
puts "package require of 20 packages, median of 9 processes:"
puts [format "  %-44s %10s %10s" "" zorbix tclsh8.6]
row "in the application's archive vs on disk" [median $ours] [median $peer]

file delete -force $work
