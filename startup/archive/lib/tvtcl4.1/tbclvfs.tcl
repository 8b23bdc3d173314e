# vfs::tbcl -- read-only tclvfs driver serving a column archive as a
# directory tree.  The archive's root view has one row whose "dirs" view
# lists directories (name, parent row, files); each "files" view holds name,
# size, date and contents, the contents zlib-compressed exactly when their
# stored length differs from size.  Nothing is ever written back.
#
# A looked-up path is a "tag", a command prefix that reads from the engine:
#   directory: vget DIRS ROW files   (append "* 0" for names, "#" for count)
#   file:      vget FILES ROW        (append "*" for name size date contents)
#
# What both archive drivers do alike (dispatching the handler's calls,
# answering globs, stat lists, reading a file's contents) is defined here
# once, in the section at the end, and used by vfs::wrix as well: this
# driver is the one the runtime loads at boot.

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
    if {$op in {createdirectory removedirectory deletefile utime}} {
        # The archive is read-only.  These must fail with an error number
        # of their own: without one tclvfs reports whatever number an
        # earlier call left behind.
        fail EROFS
    }
    dispatch ::vfs::tbcl $handle $op $root $relative $actual $args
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

# The names of the subdirectories of directory row ROW.
proc ::vfs::tbcl::dirNames {handle row} {
    lmap r [subdirs $handle $row] {lindex $v::dname($handle) $r}
}

proc ::vfs::tbcl::matchindirectory {handle relative actual pattern types} {
    if {[catch {lookUp $handle $relative} tag]} {
        return {}
    }
    matchEntries $actual $pattern $types [isDir $tag] [list {*}$tag * 0] \
        [list ::vfs::tbcl::dirNames $handle [lindex $tag 2]]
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
    list [contentsChannel $contents $size [encoding system]]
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
        return [statList directory 0 0 $nlink 0]
    }
    lassign [{*}$tag *] name size date contents
    statList file $size $date 1 [string length $contents]
}

# ---------------------------------------------------------------------------
# Shared by both archive drivers (vfs::tbcl and vfs::wrix)

# Calls the method of driver namespace NS that tclvfs asks for with OP; the
# handler's arguments follow, the method's own ones in the list ARGUMENTS.
proc ::vfs::tbcl::dispatch {ns handle op root relative actual arguments} {
    switch -- $op {
        matchindirectory {
            ${ns}::matchindirectory $handle $relative $actual {*}$arguments
        }
        fileattributes {
            ${ns}::fileattributes $handle $root $relative {*}$arguments
        }
        default {
            ${ns}::$op $handle $relative {*}$arguments
        }
    }
}

# Ends the handler with the POSIX error NAME (ENOENT, EROFS, ...).
proc ::vfs::tbcl::fail {name} {
    vfs::filesystem posixerror $::vfs::posix($name)
}

# The answer to matchindirectory at ACTUAL, a directory when ISDIR.  With
# an empty PATTERN it is ACTUAL itself when its type is among TYPES; else,
# of a directory, the names that match PATTERN among its files and its
# subdirectories, each produced by a command prefix (FILES, DIRS) run only
# when TYPES asks for that kind.
proc ::vfs::tbcl::matchEntries {actual pattern types isDir files dirs} {
    # 0 asks for files (16) and directories (4).
    if {$types == 0} {
        set types 20
    }
    if {$pattern eq ""} {
        set bit [expr {$isDir ? 4 : 16}]
        return [expr {$types & $bit ? [list $actual] : {}}]
    }
    if {!$isDir} {
        return {}
    }
    set names {}
    if {$types & 16} {
        lappend names {*}[{*}$files]
    }
    if {$types & 4} {
        lappend names {*}[{*}$dirs]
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

# The stat list of an archive entry of TYPE (file or directory).
proc ::vfs::tbcl::statList {type size date nlink csize} {
    list type $type size $size atime $date ctime $date mtime $date nlink $nlink \
        csize $csize gid 0 uid 0 ino 0 mode 0777
}

# A channel reading a file's CONTENTS, inflated when their length differs
# from SIZE, with ENCODING.
proc ::vfs::tbcl::contentsChannel {contents size encoding} {
    if {[string length $contents] != $size} {
        set contents [vfs::zip -mode decompress $contents]
    }
    set chan [vfs::memchan]
    fconfigure $chan -translation binary
    puts -nonewline $chan $contents
    fconfigure $chan -translation auto -encoding $encoding
    seek $chan 0
    return $chan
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
