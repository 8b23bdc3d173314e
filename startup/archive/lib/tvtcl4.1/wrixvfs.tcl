# vfs::wrix -- writable in-memory tclvfs driver.  While mounted it collects
# directories and files in memory; at unmount it appends them as a column
# archive to the end of the output file:
#   dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]
# Directory 0 is "<root>" with parent -1; each directory's files are sorted
# by name, and contents are zlib-compressed only when that is shorter (column
# files never are, so that they open in place).
# Files and directories can be deleted (and so renamed, which Tcl does by
# copying and deleting); what was deleted is not written.  Only one mount
# is active at a time.
#
# The output file is replaced, never written in place: the new file (the
# old bytes followed by the archive) is written beside it and renamed over
# it, so that whenever the process dies the file holds the old bytes or
# the new ones.
#
# A looked-up path is a "tag", a command prefix over the files list:
#   directory: lindex FILES ORD       (yields the directory's tuple list)
#   file:      lindex FILES ORD INDEX (yields {name size date contents})
# A deleted file's tuples keep their places, named "" (which no path
# element is), so that the indexes held by open channels stay valid; a
# deleted directory keeps its ordinal with parent -2.

package require Tcl 8.6
package require vfs
package require tavrel
# The procedures both archive drivers share live with vfs::tbcl.
if {[catch {package require vfs::tbcl}]} {
    source [file join [file dirname [info script]] tbclvfs.tcl]
}
package provide vfs::wrix 1.8

namespace eval ::vfs::wrix {
    interp alias {} ::vfs::wrix::fail {} ::vfs::tbcl::fail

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
        replaceFile $v::outfn
    }
    unset v::outfn v::dname v::prows v::files
}

# A name no other process can guess, for a file created beside another.
proc ::vfs::wrix::randomTag {} {
    if {![catch {::open /dev/urandom RDONLY} f]} {
        fconfigure $f -translation binary
        binary scan [read $f 8] H* tag
        close $f
        if {[string length $tag] == 16} {
            return $tag
        }
    }
    format %08x%08x [expr {int(rand() * 0xffffffff)}] [expr {[clock clicks] & 0xffffffff}]
}

# The file a chain of symbolic links at PATH ends in: replacing the link
# itself would turn it into a plain file.
proc ::vfs::wrix::linkTarget {path} {
    for {set hops 0} {$hops < 40} {incr hops} {
        if {[catch {file type $path} type] || $type ne "link"} {
            return $path
        }
        set path [file normalize [file join [file dirname $path] [file readlink $path]]]
    }
    return $path
}

# Replaces the file OUTPUT with its bytes followed by the archive.  The new
# file is created exclusively (no existing entry, a planted link included,
# is ever opened) and removed again on any failure; errors name OUTPUT.
# (Tcl has no way to sync a file to the disk: the rename is atomic for
# processes, not against a power loss.)
proc ::vfs::wrix::replaceFile {output} {
    set target [linkTarget $output]
    # The copy of the old bytes is open to no one else until it has the old
    # file's permissions; a file the caller may not write is refused, as
    # writing it in place would be.
    set mode 0666
    if {[file exists $target]} {
        if {![file writable $target]} {
            error "couldn't open \"$output\": permission denied"
        }
        set mode 0600
    }
    for {set tries 0} {1} {incr tries} {
        set temp $target.tmp-[randomTag]
        if {![catch {::open $temp {WRONLY CREAT EXCL} $mode} chan options]} {
            break
        }
        if {[lindex [dict get $options -errorcode] 1] ne "EEXIST" || $tries >= 20} {
            error "couldn't open \"$output\": [reason $options $chan]"
        }
    }
    set in {}
    if {[catch {
        fconfigure $chan -translation binary
        if {[file exists $target]} {
            set in [::open $target RDONLY]
            fconfigure $in -translation binary
            fcopy $in $chan
            close $in
            set in {}
            file attributes $temp -permissions [file attributes $target -permissions]
        }
        tavrel write [makeDirsView] $chan
        # Buffered bytes that do not fit fail here.
        close $chan
        set chan {}
        file rename -force $temp $target
    } message options]} {
        foreach c [list $in $chan] {
            if {$c ne ""} {
                catch {close $c}
            }
        }
        file delete -force $temp
        error "error writing \"$output\": [reason $options $message]" \
            [dict get $options -errorinfo] [dict get $options -errorcode]
    }
}

# The system's reason for the failure described by OPTIONS, or MESSAGE.
proc ::vfs::wrix::reason {options message} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "POSIX"} {
        return [lindex $code 2]
    }
    return $message
}

# Entry point called by tclvfs for every file operation under the mount.
proc ::vfs::wrix::handler {handle op root relative actual args} {
    ::vfs::tbcl::dispatch ::vfs::wrix $handle $op $root $relative $actual $args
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
    dict unset seen {}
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

# The names of the subdirectories of directory ORD.
proc ::vfs::wrix::dirNames {ord} {
    lmap r [subdirs $ord] {lindex $v::dname $r}
}

proc ::vfs::wrix::matchindirectory {handle relative actual pattern types} {
    # A missing directory holds no matches, as on other file systems.
    if {[catch {lookUp $relative} tag]} {
        return {}
    }
    ::vfs::tbcl::matchEntries $actual $pattern $types [isDir $tag] \
        [list ::vfs::wrix::fileNames $tag] [list ::vfs::wrix::dirNames [lindex $tag 2]]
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
            # Read back as the bytes that were written.
            return [list [::vfs::tbcl::contentsChannel $contents $size binary]]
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
# into tuple INDEX of directory ORD, compressed when that is shorter (never
# a column file).  The
# tuple's date stays the time of the open.
proc ::vfs::wrix::doClose {handle ord index chan} {
    flush $chan
    fconfigure $chan -translation binary
    seek $chan 0
    set data [read $chan]
    set size [string length $data]
    # Column files stay as they are: `tavrel open` decodes them in place.
    if {[catch {tavrel load $data}]} {
        set packed [vfs::zip -mode compress $data]
        if {[string length $packed] < $size} {
            set data $packed
        }
    }
    lset v::files $ord $index 1 $size
    lset v::files $ord $index 3 $data
}

# Stores the file RELATIVE (below the mount) with contents in the form
# another archive stored them (compressed exactly when their length is not
# SIZE), taken over as they are; its date is DATE.
proc ::vfs::wrix::putStored {relative size date stored} {
    if {![catch {lookUp $relative} tag] && [isDir $tag]} {
        fail EISDIR
    }
    unset -nocomplain tag
    lassign [parentOf $relative] ord tail
    lset v::files $ord end+1 [list $tail $size $date $stored]
    return
}

proc ::vfs::wrix::access {handle relative mode} {
    lookUp $relative
    return
}

proc ::vfs::wrix::stat {handle relative} {
    set tag [lookUp $relative]
    if {[isDir $tag]} {
        set nlink [expr {1 + [llength [fileNames $tag]] + [llength [subdirs [lindex $tag 2]]]}]
        return [::vfs::tbcl::statList directory 0 0 $nlink 0]
    }
    lassign [{*}$tag] name size date contents
    ::vfs::tbcl::statList file $size $date 1 [string length $contents]
}

proc ::vfs::wrix::createdirectory {handle relative} {
    lassign [parentOf $relative] ord tail
    lappend v::dname $tail
    lappend v::prows $ord
    lappend v::files {}
}

# Every write of the file goes: a read of the name must not find an
# earlier one.
proc ::vfs::wrix::deletefile {handle relative} {
    set tag [lookUp $relative]
    if {[isDir $tag]} {
        fail EISDIR
    }
    set ord [lindex $tag 2]
    set name [lindex [{*}$tag] 0]
    # The tag shares the files list, which lset would then copy.
    unset tag
    foreach i [lsearch -exact -index 0 -all [lindex $v::files $ord] $name] {
        lset v::files $ord $i [list {} 0 0 {}]
    }
}

# Detaching a directory takes everything below it along.  Without RECURSIVE
# only an empty directory goes; the mount's top never does.
proc ::vfs::wrix::removedirectory {handle relative recursive} {
    set tag [lookUp $relative]
    if {![isDir $tag]} {
        fail ENOTDIR
    }
    set ord [lindex $tag 2]
    if {$ord == 0} {
        fail EBUSY
    }
    if {!$recursive && ([llength [fileNames $tag]] || [llength [subdirs $ord]])} {
        # What Tcl reports as "directory not empty".
        fail EEXIST
    }
    unset tag
    lset v::prows $ord -2
}

proc ::vfs::wrix::utime {handle relative atime mtime} {
    set tag [lookUp $relative]
    if {![isDir $tag]} {
        lset v::files {*}[lrange $tag 2 3] 2 $mtime
    }
    return
}

# The archive's root view: one row whose "dirs" column holds every
# directory still attached in creation order (renumbered past deleted
# ones), each with its files sorted by name and a file written several
# times present once, with its last contents.
proc ::vfs::wrix::makeDirsView {} {
    variable filesDesc
    variable dirsDesc
    # Parents come before their children: one pass finds what is attached.
    set newOrd {0 0}
    set names [list [lindex $v::dname 0]]
    set parents {-1}
    set kept [list [lindex $v::files 0]]
    set ord 0
    foreach name [lrange $v::dname 1 end] parent [lrange $v::prows 1 end] \
            tuples [lrange $v::files 1 end] {
        incr ord
        if {[dict exists $newOrd $parent]} {
            dict set newOrd $ord [llength $names]
            lappend names $name
            lappend parents [dict get $newOrd $parent]
            lappend kept $tuples
        }
    }
    set views {}
    foreach tuples $kept {
        set flat {}
        foreach tuple [lsort -index 0 -unique $tuples] {
            if {[lindex $tuple 0] ne ""} {
                lappend flat {*}$tuple
            }
        }
        lappend views [tavrel def $filesDesc $flat]
    }
    set dirs [tavrel data [tavrel mdef $dirsDesc] $names $parents $views]
    tavrel group $dirs {} dirs
}
