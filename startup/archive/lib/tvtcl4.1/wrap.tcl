# wrap.tcl -- makes a single-file application out of this runtime:
#
#   zorbix -wrap OUTPUT DIR ?DIR ...?
#
# OUTPUT becomes a copy of the running executable whose archive holds the
# runtime's own archive tree with the trees of the DIRs merged over it, in
# order (a later file replaces an earlier one at the same path).  A
# "main.tcl" at the top of a DIR is the application: it runs at start-up and
# receives the command line.  The archive is written through vfs::wrix:
# OUTPUT is first the executable part alone, mounted at its own path while
# the trees are copied in, and receives the archive when unmounted.

package require vfs::wrix

namespace eval ::wrap {}

proc ::wrap::usage {} {
    puts stderr "usage: [file tail $::argv0] -wrap OUTPUT DIR ?DIR ...?"
    exit 2
}

proc ::wrap::readFile {path} {
    set f [open $path r]
    fconfigure $f -translation binary
    set data [read $f]
    close $f
    return $data
}

# DATA without the column file appended to it, if any: the tail's second
# word is the column file's length less its 16-byte tail.
proc ::wrap::hostPart {data} {
    set n [string length $data]
    if {$n > 24 && [binary scan $data @[expr {$n - 16}]cux3Iu mark w1] == 2
            && $mark == 0x80 && $w1 + 16 <= $n} {
        return [string range $data 0 [expr {$n - $w1 - 17}]]
    }
    return $data
}

# The bytes of the running executable.  Its own path is where its archive
# is mounted; the link /proc/self/exe names the file itself.
proc ::wrap::executableBytes {} {
    foreach path [list /proc/self/exe [info nameofexecutable]] {
        if {[file isfile $path]} {
            return [readFile $path]
        }
    }
    error "cannot read the executable [info nameofexecutable]"
}

# Copies the tree below SOURCE into the directory TARGET, merging with what
# is there.  Paths in SKIP (normalised) are left out.
proc ::wrap::copyTree {source target skip} {
    set entries [glob -nocomplain -directory $source * .*]
    foreach entry [lsort $entries] {
        set name [file tail $entry]
        if {$name in {. ..} || [file normalize $entry] in $skip} {
            continue
        }
        set dest [file join $target $name]
        if {[file isdirectory $entry]} {
            if {![file isdirectory $dest]} {
                file mkdir $dest
            }
            copyTree $entry $dest $skip
        } elseif {[file isfile $entry]} {
            set in [open $entry r]
            set out [open $dest w]
            fconfigure $in -translation binary
            fconfigure $out -translation binary
            fcopy $in $out
            close $in
            close $out
            file mtime $dest [file mtime $entry]
        }
        # Anything else (a dangling link, a device) has no place in an archive.
    }
}

proc ::wrap::main {argv} {
    if {[llength $argv] < 2} {
        usage
    }
    set dirs [lassign $argv output]
    foreach dir $dirs {
        if {![file isdirectory $dir]} {
            error "$dir: not a directory"
        }
    }
    set output [file normalize $output]
    if {[file isdirectory $output]} {
        error "$output: is a directory"
    }

    # Built beside the output and renamed over it at the end, so that a
    # failure leaves no half-written executable and the running one may be
    # replaced.
    set temp $output.wrap[pid]
    set f [open $temp w]
    fconfigure $f -translation binary
    puts -nonewline $f [hostPart [executableBytes]]
    close $f
    set skip [list $temp $output]
    vfs::wrix::Mount $temp $temp
    try {
        copyTree $::tcl::zorbixpath $temp $skip
        foreach dir $dirs {
            copyTree $dir $temp $skip
        }
        vfs::unmount $temp
        file attributes $temp -permissions 0755
        file rename -force $temp $output
    } on error {message options} {
        if {$temp in [vfs::filesystem info]} {
            catch {vfs::unmount $temp}
        }
        file delete $temp
        return -options $options $message
    }
}

if {[catch {::wrap::main $argv} message]} {
    puts stderr "[file tail $::argv0] -wrap: $message"
    exit 1
}
exit 0
