# vfs::tbcl -- read-only tclvfs driver serving a column archive as a
# directory tree.  The archive's root view has one row whose "dirs" view
# lists directories (name, parent row, files); each "files" view holds name,
# size, date and contents, the contents zlib-compressed exactly when their
# stored length differs from size.  Nothing is ever written back.
#
# A looked-up path is a "tag", a command prefix that reads from the engine:
#   directory: vget DIRS ROW files   (append "* 0" for names, "#" for count)
#   file:      vget FILES ROW        (append "*" for name size date contents)

package require Tcl 8.6
package require vfs
package require tavrel
package provide vfs::tbcl 1.5

namespace eval ::vfs::tbcl {
    interp alias {} ::vfs::tbcl::vopen {} ::tavrel open
    interp alias {} ::vfs::tbcl::vget {} ::tavrel get

    # Per-handle caches: the directory view, and the directory names and
    # parent rows as lists, by directory row.
    namespace eval v {
        variable seq 0
        variable rootv
        variable dname
        variable prows
    }
}

# Mounts the column archive FILE at LOCAL; returns the new handle.
proc ::vfs::tbcl::Mount {file local args} {
    set handle tbclvfs[incr v::seq]
    set dirs [vget [vopen $file] 0 dirs]
    set v::rootv($handle) $dirs
    set v::dname($handle) [vget $dirs * name]
    set v::prows($handle) [vget $dirs * parent]
    vfs::filesystem mount $local [list ::vfs::tbcl::handler $handle]
    vfs::RegisterMount $local [list ::vfs::tbcl::Unmount $handle]
    return $handle
}

proc ::vfs::tbcl::Unmount {handle local} {
    vfs::filesystem unmount $local
    unset -nocomplain v::rootv($handle) v::dname($handle) v::prows($handle)
    if {[llength [info commands native::forget]]} {
        native::forget $handle
    }
}

# Entry point called by tclvfs for every file operation under a mount.
proc ::vfs::tbcl::handler {handle op root relative actual args} {
    switch -- $op {
        matchindirectory {
            matchindirectory $handle $relative $actual {*}$args
        }
        fileattributes {
            fileattributes $handle $root $relative {*}$args
        }
        createdirectory - removedirectory - deletefile - utime {
            # The archive is read-only.  These must fail with an error
            # number of their own: without one tclvfs reports whatever
            # number an earlier call left behind.
            fail EROFS
        }
        default {
            [namespace current]::$op $handle $relative {*}$args
        }
    }
}

# Ends the handler with the POSIX error NAME (ENOENT, EROFS).
proc ::vfs::tbcl::fail {name} {
    vfs::filesystem posixerror $::vfs::posix($name)
}

# Rows of the subdirectories of directory row ROW, ascending.
proc ::vfs::tbcl::subdirs {handle row} {
    lsearch -exact -integer -all $v::prows($handle) $row
}

# The tag of RELATIVE (elements separated by "/"), or ENOENT.  A
# subdirectory wins over a file of the same name.
proc ::vfs::tbcl::lookUp {handle relative} {
    set row 0
    set elements [lsearch -all -inline -not -exact [split $relative /] {}]
    set remaining [llength $elements]
    foreach e $elements {
        set next -1
        foreach r [subdirs $handle $row] {
            if {[lindex $v::dname($handle) $r] eq $e} {
                set next $r
                break
            }
        }
        if {$next < 0} {
            if {$remaining == 1} {
                set files [vget $v::rootv($handle) $row files]
                set n [lsearch -exact [vget $files * 0] $e]
                if {$n >= 0} {
                    return [list vget $files $n]
                }
            }
            fail ENOENT
        }
        set row $next
        incr remaining -1
    }
    return [list vget $v::rootv($handle) $row files]
}

proc ::vfs::tbcl::isDir {tag} {
    expr {[llength $tag] == 4}
}

proc ::vfs::tbcl::matchindirectory {handle relative actual pattern types} {
    # 0 asks for files (16) and directories (4).
    if {$types == 0} {
        set types 20
    }
    if {[catch {lookUp $handle $relative} tag]} {
        return {}
    }
    if {$pattern eq ""} {
        set bit [expr {[isDir $tag] ? 4 : 16}]
        return [expr {$types & $bit ? [list $actual] : {}}]
    }
    if {![isDir $tag]} {
        return {}
    }
    set names {}
    if {$types & 16} {
        lappend names {*}[{*}$tag * 0]
    }
    if {$types & 4} {
        foreach r [subdirs $handle [lindex $tag 2]] {
            lappend names [lindex $v::dname($handle) $r]
        }
    }
    # As on a native file system, a name starting with "." matches only a
    # pattern that starts with one (so "* .*" lists no name twice).
    set dotted [regexp {^\\?\.} $pattern]
    set result {}
    foreach name $names {
        if {[string match $pattern $name] && ($dotted || [string index $name 0] ne ".")} {
            # A leading "~" must not be taken for a home directory.
            if {[string index $name 0] eq "~"} {
                set name ./$name
            }
            lappend result [file join $actual $name]
        }
    }
    return $result
}

proc ::vfs::tbcl::fileattributes {handle root relative args} {
    switch -- [llength $args] {
        0 { return [vfs::listAttributes] }
        1 { return [vfs::attributesGet $root $relative [lindex $args 0]] }
        default { fail EROFS }
    }
}

proc ::vfs::tbcl::open {handle relative mode permissions} {
    if {$mode ne "" && $mode ne "r"} {
        fail EROFS
    }
    set tag [lookUp $handle $relative]
    if {[isDir $tag]} {
        fail ENOENT
    }
    lassign [{*}$tag *] name size date contents
    if {[string length $contents] != $size} {
        set contents [vfs::zip -mode decompress $contents]
    }
    set chan [vfs::memchan]
    fconfigure $chan -translation binary
    puts -nonewline $chan $contents
    fconfigure $chan -translation auto -encoding [encoding system]
    seek $chan 0
    return [list $chan]
}

proc ::vfs::tbcl::access {handle relative mode} {
    if {$mode & 2} {
        fail EROFS
    }
    lookUp $handle $relative
    return
}

proc ::vfs::tbcl::stat {handle relative} {
    set tag [lookUp $handle $relative]
    if {[isDir $tag]} {
        set nlink [expr {1 + [{*}$tag #] + [llength [subdirs $handle [lindex $tag 2]]]}]
        return [list type directory size 0 atime 0 ctime 0 mtime 0 nlink $nlink \
                    csize 0 gid 0 uid 0 ino 0 mode 0777]
    }
    lassign [{*}$tag *] name size date contents
    return [list type file size $size atime $date ctime $date mtime $date nlink 1 \
                csize [string length $contents] gid 0 uid 0 ino 0 mode 0777]
}

# The runtime carries these methods in C (lookups from an index built once
# per mount, a read-only channel reading the archive in place); where it
# does, they stand in for the procedures above.
if {[llength [info commands ::vfs::tbcl::native::handler]]} {
    apply {{} {
        foreach m {handler matchindirectory open access stat} {
            interp alias {} ::vfs::tbcl::$m {} ::vfs::tbcl::native::$m
        }
    }}
}
