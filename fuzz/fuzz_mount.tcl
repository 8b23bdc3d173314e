# Fuzzing the archive mount driver and its channels, run by the runtime
# itself (it has tclvfs and the native driver):
#     zorbix fuzz_mount.tcl ?-count N? ?-seed S? ?-keep FILE?
# An archive of directories, stored and compressed files and column files
# is written once; each round mutates a copy of its bytes (bit flips, byte
# changes, zeroed runs, cuts, copied runs) with a repeatable generator,
# mounts it with vfs::tbcl::Mount, globs and stats every path, reads every
# file through channels configured in several ways, opens the column files
# with tavrel open, and unmounts with a channel and a view still open.
# Damage must give Tcl errors: a crash or a sanitizer report ends the run.
# -keep writes each round's bytes to FILE first, for a post-mortem.
package require vfs::tbcl

set count 2000
set seed 1
set keep ""
foreach {k v} $argv {
    switch -- $k {
        -count { set count $v }
        -seed  { set seed $v }
        -keep  { set keep $v }
        default { puts stderr "usage: fuzz_mount.tcl ?-count N? ?-seed S? ?-keep FILE?"; exit 2 }
    }
}

# A linear congruential generator: the same rounds on every machine.
set state $seed
proc rand {n} {
    set ::state [expr {($::state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF}]
    return [expr {($::state >> 33) % $n}]
}

proc lines {n} {
    set s ""
    for {set i 0} {$i < $n} {incr i} { append s "line $i of the text \u00e9\u6771\r\n" }
    return $s
}

# ---- the archive -------------------------------------------------------------

set fdesc {name size:I date:I contents:B}
set ddesc [list name parent:I [list files $fdesc]]
proc fileRows {spec} {
    set rows {}
    foreach {name data how} $spec {
        if {$how eq "zlib"} {
            lappend rows $name [string length $data] 1000 [zlib compress $data]
        } else {
            lappend rows $name [string length $data] 1000 $data
        }
    }
    return [tavrel def $::fdesc $rows]
}
# Text with a multi-byte character across the first 64 KB boundary of the
# inflated bytes.
set split "[string repeat x 65535]\u00e9\u6771 tail\n"
set split [encoding convertto utf-8 $split]
set col [tavrel emit [tavrel def {n:I s {sub {k:D}}} \
    [list 1 one [tavrel def k:D {1.5 2.5}] -7 seven [tavrel def k:D {}]]]]
set text [encoding convertto utf-8 [lines 300]]
set root [fileRows [list empty {} raw a.txt $text raw b.txt $text zlib \
    data.col $col raw packed.col $col zlib split.txt $split zlib]]
set sub [fileRows [list "with space \u00fc.txt" abc raw .hidden {dot file} zlib]]
set deep [fileRows [list x.col $col raw]]
set dirs [tavrel def $ddesc [list <root> -1 $root lib 0 $sub deep 1 $deep]]
set base [tavrel emit [tavrel def [list [list dirs $ddesc]] [list $dirs]]]
unset dirs root sub deep

set work [file join [pwd] fuzz-mount-[pid]]
file mkdir $work
set mnt [file join $work mnt]

# ---- one round -----------------------------------------------------------------

proc mutate {bytes} {
    set n [string length $bytes]
    for {set e [expr {1 + [rand 4]}]} {$e > 0 && $n > 0} {incr e -1} {
        set at [rand $n]
        switch [rand 6] {
            0 {
                binary scan [string index $bytes $at] cu b
                set bytes [string replace $bytes $at $at [binary format cu [expr {$b ^ (1 << [rand 8])}]]]
            }
            1 { set bytes [string replace $bytes $at $at [binary format cu [rand 256]]] }
            2 {
                set len [expr {min($n - $at, 1 + [rand 16])}]
                set bytes [string replace $bytes $at [expr {$at + $len - 1}] [string repeat \x00 $len]]
            }
            3 { set bytes [string range $bytes $at end] }
            4 { set bytes [string range $bytes 0 end-[expr {1 + [rand 64]}]] }
            5 {
                set from [rand $n]
                set run [string range $bytes $from [expr {$from + [rand 16]}]]
                set bytes [string replace $bytes $at [expr {$at + [string length $run] - 1}] $run]
            }
        }
        set n [string length $bytes]
    }
    return $bytes
}

# Every path below DIR, directories first.
proc walk {dir} {
    set out {}
    foreach d [glob -nocomplain -types d -directory $dir * .*] {
        if {[file tail $d] in {. ..}} continue
        lappend out $d {*}[walk $d]
    }
    lappend out {*}[glob -nocomplain -types f -directory $dir * .*]
    return $out
}

# Reads a channel in the ways users do; every error is caught by the caller.
proc readWays {path} {
    foreach config {
        {-translation binary} {-translation auto -encoding utf-8} {-translation crlf -buffersize 1}
        {-encoding utf-8 -buffersize 7}
    } {
        set f [open $path]
        try {
            fconfigure $f {*}$config
            read $f 5
            gets $f
            seek $f 3 current
            read $f 70000
            seek $f -2 end
            read $f
            read $f
            eof $f
            seek $f 0
            tell $f
            read $f
        } finally {
            close $f
        }
    }
}

proc round {bytes} {
    global work mnt
    set file [file join $work archive.tvr]
    set f [open $file wb]
    puts -nonewline $f $bytes
    close $f
    if {[catch {vfs::tbcl::Mount $file $mnt} handle]} return
    incr ::mounted
    set held {}
    set views {}
    try {
        catch {
            foreach path [walk $mnt] {
                catch {file stat $path st}
                catch {file size $path}
                catch {file readable $path}
                catch {file writable $path}
                if {![file isfile $path]} continue
                if {![catch {readWays $path}]} { incr ::reads }
                if {[string match *.col $path] && ![catch {tavrel open $path} v]} {
                    catch {tavrel get $v}
                    catch {tavrel get $v * s}
                    catch {tavrel get [tavrel get $v 0 sub]}
                    lappend views $v
                }
                if {[llength $held] < 3 && ![catch {open $path} c]} { lappend held $c }
            }
        }
    } finally {
        vfs::unmount $mnt
    }
    # What stays open after the unmount reads the same way or fails cleanly.
    foreach c $held {
        catch {read $c}
        catch {seek $c 1; read $c 10}
        close $c
    }
    foreach v $views { catch {tavrel get $v} }
}

set mounted 0
set reads 0
round $base
for {set i 0} {$i < $count} {incr i} {
    set bytes [mutate $base]
    if {$keep ne ""} {
        set k [open $keep wb]
        puts -nonewline $k $bytes
        close $k
    }
    round $bytes
}
file delete -force $work
puts "$count mutated archives: $mounted mounted, $reads files read whole in every way; no failure"
