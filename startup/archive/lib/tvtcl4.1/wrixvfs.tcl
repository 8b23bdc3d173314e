# vfs::wrix -- writable in-memory tclvfs driver.  While mounted it collects
# directories and files in memory; at unmount it appends them as a column
# archive to the end of the output file:
#   dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]
# Directory 0 is "<root>" with parent -1; each directory's files are sorted
# by name, and contents are zlib-compressed only when that is shorter.
# Nothing can be deleted or renamed, and only one mount is active at a time.
#
# A looked-up path is a "tag", a command prefix over the files list:
#   directory: lindex FILES ORD       (yields the directory's tuple list)
#   file:      lindex FILES ORD INDEX (yields {name size date contents})

package require Tcl 8.6
package require vfs
package require tavrel
package provide vfs::wrix 1.8

namespace eval ::vfs::wrix {
    # The state of the one mount, by directory ordinal: output file name,
    # directory names, parent ordinals, and each directory's file tuples.
    namespace eval v {
        variable outfn
        variable dname
        variable prows
        variable files
    }
    variable filesDesc {name size:I date:I contents:B}
    variable dirsDesc [list name parent:I [list files $filesDesc]]
}

# Mounts the in-memory tree at LOCAL; FILE receives the archive at unmount.
proc ::vfs::wrix::Mount {file local args} {
    # A second mount would share, and clobber, the first one's tree.
    if {[info exists v::files]} {
        error "a wrix mount is active already"
    }
    set v::outfn [file normalize $file]
    set v::dname [list <root>]
    set v::prows [list -1]
    set v::files [list {}]
    vfs::filesystem mount $local [list ::vfs::wrix::handler -]
    vfs::RegisterMount $local [list ::vfs::wrix::Unmount -]
    return wrix
}

# Unmounts LOCAL and appends the collected tree to the output file.  When
# the archive cannot be written the state stays, so that calling Unmount
# again (once the cause is removed) still writes it.
proc ::vfs::wrix::Unmount {handle local} {
    if {![info exists v::files]} {
        error "no wrix mount is active"
    }
    # The mount table holds normalised paths; LOCAL may be relative.
    if {[file normalize $local] in [vfs::filesystem info]} {
        vfs::filesystem unmount $local
    }
    if {$v::outfn ne ""} {
        set chan [::open $v::outfn a]
        fconfigure $chan -translation binary
        set start [tell $chan]
        if {[catch {tavrel write [makeDirsView] $chan} message options]} {
            # Whatever part of the archive reached the file would hide any
            # archive before it: cut it off again.
            catch {chan truncate $chan $start}
            close $chan
            return -options $options $message
        }
        close $chan
    }
    unset v::outfn v::dname v::prows v::files
}

# Entry point called by tclvfs for every file operation under the mount.
proc ::vfs::wrix::handler {handle op root relative actual args} {
    switch -- $op {
        matchindirectory {
            matchindirectory $handle $relative $actual {*}$args
        }
        fileattributes {
            fileattributes $handle $root $relative {*}$args
        }
        default {
            [namespace current]::$op $handle $relative {*}$args
        }
    }
}

# Ends the handler with the POSIX error NAME.
proc ::vfs::wrix::fail {name} {
    vfs::filesystem posixerror $::vfs::posix($name)
}

# Ordinals of the subdirectories of directory ORD, in creation order.
proc ::vfs::wrix::subdirs {ord} {
    lsearch -exact -integer -all $v::prows $ord
}

# The elements of RELATIVE; "" and "." are the top directory.
proc ::vfs::wrix::elements {relative} {
    lsearch -all -inline -not -regexp [split $relative /] {^\.?$}
}

# The tag of RELATIVE, or ENOENT.  A subdirectory wins over a file of the
# same name; of a file written several times the latest write is found.
proc ::vfs::wrix::lookUp {relative} {
    set ord 0
    set elements [elements $relative]
    set remaining [llength $elements]
    foreach e $elements {
        set next -1
        foreach r [subdirs $ord] {
            if {[lindex $v::dname $r] eq $e} {
                set next $r
                break
            }
        }
        if {$next < 0} {
            if {$remaining == 1} {
                set n [lsearch -exact -index 0 -all [lindex $v::files $ord] $e]
                if {[llength $n]} {
                    return [list lindex $v::files $ord [lindex $n end]]
                }
            }
            fail ENOENT
        }
        set ord $next
        incr remaining -1
    }
    return [list lindex $v::files $ord]
}

proc ::vfs::wrix::isDir {tag} {
    expr {[llength $tag] == 3}
}

# The names of the files of directory tag TAG in the order of their first
# write; a name written several times is one file.
proc ::vfs::wrix::fileNames {tag} {
    set seen {}
    foreach tuple [{*}$tag] {
        dict set seen [lindex $tuple 0] {}
    }
    dict keys $seen
}

# The ordinal of the directory that is to hold the last element of
# RELATIVE, and that element.  A missing parent, or one that is a file,
# is ENOENT.
proc ::vfs::wrix::parentOf {relative} {
    set elements [elements $relative]
    if {[llength $elements] == 0} {
        fail ENOENT
    }
    set tag [lookUp [join [lrange $elements 0 end-1] /]]
    if {![isDir $tag]} {
        fail ENOENT
    }
    list [lindex $tag 2] [lindex $elements end]
}

proc ::vfs::wrix::matchindirectory {handle relative actual pattern types} {
    # 0 asks for files (16) and directories (4).
    if {$types == 0} {
        set types 20
    }
    # A missing directory holds no matches, as on other file systems.
    if {[catch {lookUp $relative} tag]} {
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
        set names [fileNames $tag]
    }
    if {$types & 4} {
        foreach r [subdirs [lindex $tag 2]] {
            lappend names [lindex $v::dname $r]
        }
    }
    set result {}
    foreach name $names {
        if {[string match $pattern $name]} {
            # A leading "~" must not be taken for a home directory.
            if {[string index $name 0] eq "~"} {
                set name ./$name
            }
            lappend result [file join $actual $name]
        }
    }
    return $result
}

proc ::vfs::wrix::fileattributes {handle root relative args} {
    switch -- [llength $args] {
        0 { return [vfs::listAttributes] }
        1 { return [vfs::attributesGet $root $relative [lindex $args 0]] }
        default { return [vfs::attributesSet $root $relative {*}$args] }
    }
}

proc ::vfs::wrix::open {handle relative mode permissions} {
    switch -- $mode {
        "" - r {
            set tag [lookUp $relative]
            if {[isDir $tag]} {
                fail ENOENT
            }
            lassign [{*}$tag] name size date contents
            if {[string length $contents] != $size} {
                set contents [vfs::zip -mode decompress $contents]
            }
            set chan [vfs::memchan]
            fconfigure $chan -translation binary
            puts -nonewline $chan $contents
            fconfigure $chan -translation auto
            seek $chan 0
            return [list $chan]
        }
        w {
            # Data written over a directory could never be read back.
            if {![catch {lookUp $relative} tag] && [isDir $tag]} {
                fail EISDIR
            }
            # The tag shares the files list, which lset would then copy.
            unset tag
            lassign [parentOf $relative] ord tail
            set index [llength [lindex $v::files $ord]]
            lset v::files $ord end+1 [list $tail 0 [clock seconds] {}]
            set chan [vfs::memchan]
            return [list $chan [list ::vfs::wrix::doClose $handle $ord $index $chan]]
        }
        default {
            error "unsupported access mode: $mode"
        }
    }
}

# Close callback of a channel opened for writing: stores what was written
# into tuple INDEX of directory ORD, compressed when that is shorter.  The
# tuple's date stays the time of the open.
proc ::vfs::wrix::doClose {handle ord index chan} {
    flush $chan
    fconfigure $chan -translation binary
    seek $chan 0
    set data [read $chan]
    set size [string length $data]
    set packed [vfs::zip -mode compress $data]
    if {[string length $packed] < $size} {
        set data $packed
    }
    lset v::files $ord $index 1 $size
    lset v::files $ord $index 3 $data
}

proc ::vfs::wrix::access {handle relative mode} {
    lookUp $relative
    return
}

proc ::vfs::wrix::stat {handle relative} {
    set tag [lookUp $relative]
    if {[isDir $tag]} {
        set nlink [expr {1 + [llength [fileNames $tag]] + [llength [subdirs [lindex $tag 2]]]}]
        return [list type directory size 0 atime 0 ctime 0 mtime 0 nlink $nlink \
                    csize 0 gid 0 uid 0 ino 0 mode 0777]
    }
    lassign [{*}$tag] name size date contents
    return [list type file size $size atime $date ctime $date mtime $date nlink 1 \
                csize [string length $contents] gid 0 uid 0 ino 0 mode 0777]
}

proc ::vfs::wrix::createdirectory {handle relative} {
    lassign [parentOf $relative] ord tail
    lappend v::dname $tail
    lappend v::prows $ord
    lappend v::files {}
}

# Nothing is ever deleted.  These fail explicitly: an unknown method would
# leave the error number of some earlier call, which can make a deletion
# look successful.
proc ::vfs::wrix::deletefile {handle relative} {
    fail EPERM
}

proc ::vfs::wrix::removedirectory {handle relative recursive} {
    fail EPERM
}

proc ::vfs::wrix::utime {handle relative atime mtime} {
    set tag [lookUp $relative]
    if {![isDir $tag]} {
        lset v::files {*}[lrange $tag 2 3] 2 $mtime
    }
    return
}

# The archive's root view: one row whose "dirs" column holds every
# directory in creation order, each with its files sorted by name and a
# file written several times present once, with its last contents.
proc ::vfs::wrix::makeDirsView {} {
    variable filesDesc
    variable dirsDesc
    set views {}
    foreach tuples $v::files {
        set flat {}
        foreach tuple [lsort -index 0 -unique $tuples] {
            lappend flat {*}$tuple
        }
        lappend views [tavrel def $filesDesc $flat]
    }
    set dirs [tavrel data [tavrel mdef $dirsDesc] $v::dname $v::prows $views]
    tavrel group $dirs {} dirs
}
