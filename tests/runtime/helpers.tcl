# Helpers shared by the runtime suites: they run the zorbix executable as a
# subprocess and collect what it printed.
#   ZORBIX        the executable under test (built with its archive once it boots)
#   ZORBIX_BUILD  the build directory; zorbix-bare there is the executable
#                 without an archive
set ::zorbix $env(ZORBIX)
# Suites run in parallel: each gets a temporary directory of its own.
tcltest::configure -tmpdir [file join [pwd] tmp-[expr {[info exists ::runtestFile]
    ? [file rootname [file tail $::runtestFile]] : [pid]}]]
set ::zorbixBare [file join $env(ZORBIX_BUILD) zorbix-bare]
if {![file exists $::zorbixBare]} { set ::zorbixBare $::zorbix }
# The suite's own tclsh found the engine extension through TCLLIBPATH; the
# runtimes it starts read that variable too, and are meant to see their
# archive alone unless a test sets it.
unset -nocomplain env(TCLLIBPATH)

# Runs the command words; stdin from the named file (default /dev/null).
# Returns a dict with keys out, err and code (the exit status).
proc runProcess {words {stdin /dev/null}} {
    set errFile [tcltest::makeFile {} run-stderr.txt]
    set code 0
    if {[catch {exec {*}$words < $stdin 2> $errFile} out opts]} {
        set status [lindex [dict get $opts -errorcode] 0]
        if {$status eq "CHILDSTATUS"} {
            set code [lindex [dict get $opts -errorcode] 2]
            regsub {\n?child process exited abnormally$} $out {} out
        } else {
            return -code error "$out ([dict get $opts -errorcode])"
        }
    }
    set f [open $errFile]
    set err [read $f]
    close $f
    tcltest::removeFile run-stderr.txt
    return [dict create out $out err $err code $code]
}

# Writes a script into the temporary directory and returns its path.
proc scriptFile {name body} {
    return [tcltest::makeFile $body $name]
}

# Makes an executable from the bare runtime followed by a column file whose
# root view the script BUILD (run in the booted runtime) leaves in the
# variable root; fdesc and ddesc hold the archive's files and dirs
# descriptions.  Returns the new executable's path.
proc makeBootExe {name build} {
    set exe [file join [tcltest::temporaryDirectory] $name]
    set script [string map [list @BARE@ [list $::zorbixBare] @EXE@ [list $exe]] {
        set fdesc {name size:I date:I contents:B}
        set ddesc [list name parent:I [list files $fdesc]]
        proc archive {dirs} {
            global ddesc
            tavrel def [list [list dirs $ddesc]] [list [tavrel def $ddesc $dirs]]
        }
    }]
    append script \n $build \n [string map [list @BARE@ [list $::zorbixBare] @EXE@ [list $exe]] {
        file copy -force @BARE@ @EXE@
        set f [open @EXE@ a]
        fconfigure $f -translation binary
        tavrel write $root $f
        close $f
    }]
    set r [runProcess [list $::zorbix [scriptFile build-$name.tcl $script]]]
    if {[dict get $r code] != 0 || [dict get $r err] ne ""} {
        return -code error "building $name failed: [dict get $r err]"
    }
    return $exe
}

# Assembles an executable with the archive tool in the bare runtime.
# OPTIONS are the tool's options, MAP its source and destination pairs.
proc assemble {exe options map} {
    set tool [file join $::env(ZORBIX_SOURCE) tools mkarchive.tcl]
    set r [runProcess [list $::zorbixBare -init- $tool {*}$options $exe {*}$map]]
    if {[dict get $r code] != 0} {
        return -code error "mkarchive failed: [dict get $r err]"
    }
    return $exe
}

# ---------------------------------------------------------------------------
# Applications made with the runtime's wrap tool, shared by the wrap and
# inspect suites.

# Makes directory NAME in the temporary directory holding the files given
# as path/content pairs; returns its path.
proc makeTree {name files} {
    set dir [tcltest::makeDirectory $name]
    foreach {path content} $files {
        file mkdir [file dirname [file join $dir $path]]
        tcltest::makeFile $content $path $dir
    }
    return $dir
}

# Wraps the trees into the executable NAME in the temporary directory.
proc wrap {name args} {
    set exe [file join [tcltest::temporaryDirectory] $name]
    lappend ::made $exe
    set r [runProcess [list $::zorbix -wrap $exe {*}$args]]
    if {[dict get $r code] != 0} {
        return -code error "wrap failed: [dict get $r err]"
    }
    return $exe
}

# Runs EXE with ARGS from an empty directory with a clean environment (the
# sanitizers' settings excepted).  Returns the runProcess dict.
proc runClean {exe args} {
    set env {}
    foreach name {ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS} {
        if {[info exists ::env($name)]} {
            lappend env $name=$::env($name)
        }
    }
    set here [pwd]
    cd [tcltest::makeDirectory elsewhere]
    try {
        runProcess [list env -i {*}$env $exe {*}$args]
    } finally {
        cd $here
    }
}

# The archive at the end of FILE as a dict from path to {size contents};
# with STORED the contents as stored (compressed exactly when their length
# differs from size).
proc archiveFiles {file {stored 0}} {
    set dirs [tavrel get [tavrel open $file] 0 dirs]
    set paths {}
    set result {}
    for {set r 0} {$r < [tavrel get $dirs #]} {incr r} {
        set parent [tavrel get $dirs $r parent]
        lappend paths [expr {$r == 0 ? "" : "[lindex $paths $parent][tavrel get $dirs $r name]/"}]
        set fv [tavrel get $dirs $r files]
        for {set i 0} {$i < [tavrel get $fv #]} {incr i} {
            lassign [tavrel get $fv $i *] name size date contents
            if {!$stored && [string length $contents] != $size} {
                set contents [zlib decompress $contents]
            }
            dict set result [lindex $paths end]$name [list $size $contents]
        }
    }
    return $result
}

proc readBytes {path} {
    set f [open $path]
    fconfigure $f -translation binary
    set data [read $f]
    close $f
    return $data
}

proc writeBytes {path data} {
    set f [open $path w]
    fconfigure $f -translation binary
    puts -nonewline $f $data
    close $f
}
