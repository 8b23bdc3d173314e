# mkarchive.tcl -- assembles a zorbix executable: a runtime followed by a
# column archive holding a directory tree.
#
#   zorbix -init- mkarchive.tcl ?options? OUTPUT ?SOURCE DEST ...?
#   zorbix mkarchive.tcl ?options? OUTPUT ?SOURCE DEST ...?
#
# The first form runs in an executable without an archive (only Tcl's
# built-in commands and tavrel are available then), the second in a booted
# one.  Each SOURCE is a file, placed into the archive directory DEST under
# its own name, or a directory, whose whole tree goes below DEST ("." is the
# archive's top).  A later SOURCE replaces files of earlier ones at the same
# archive path.
#
#   -runtime EXE   OUTPUT becomes a copy of EXE without EXE's own archive,
#                  and the files of that archive are carried over (an
#                  application is assembled from a booting runtime plus its
#                  own files); without it the archive is appended to OUTPUT
#   -exclude PAT   leave out every archive path matching the glob PAT, of
#                  the sources and of a carried-over archive (repeatable; a
#                  matching directory is left out whole)
#   -raw PAT       store files whose archive path matches PAT uncompressed
#                  (repeatable)
#   -date SECONDS  record this modification time for every new file
#
# Each file is stored zlib-compressed when that is shorter, as is; column
# files (recognised by their tail) always as they are.  The
# archive's root view has one row; its "dirs" view lists the directories
# (row 0 "<root>" with parent -1, parents before children) and each
# directory's "files" view is sorted by name.

namespace eval mkarchive {
    variable files       ;# archive path -> {size date contents}
    array set files {}
    variable excludes {}
    variable raw {}
    variable date {}
    variable dirsDesc {name parent:I {files {name size:I date:I contents:B}}}
}

# How a column file is found at the end of other bytes, shared with the
# runtime's wrap tool: from the sources this tool belongs to, else from the
# archive of the runtime running it.
apply {{script} {
    set lib [file join [file dirname [file dirname $script]] startup archive lib tvtcl4.1]
    if {![file isfile [file join $lib columnfile.tcl]] && [info exists ::tcl::zorbixpath]} {
        set lib [file join $::tcl::zorbixpath lib tvtcl4.1]
    }
    uplevel #0 [list source [file join $lib columnfile.tcl]]
}} [file normalize [info script]]

proc mkarchive::usage {{message {}}} {
    if {$message ne ""} {
        puts stderr "mkarchive: $message"
    }
    puts stderr "usage: mkarchive ?-runtime EXE? ?-exclude PATTERN? ?-raw PATTERN? ?-date SECONDS? OUTPUT ?SOURCE DEST ...?"
    exit 2
}

proc mkarchive::readFile {path} {
    set f [open $path r]
    fconfigure $f -translation binary
    set data [read $f]
    close $f
    return $data
}

proc mkarchive::matches {patterns path} {
    foreach pattern $patterns {
        if {[string match $pattern $path]} {
            return 1
        }
    }
    return 0
}

# Whether PATH or one of its directories is excluded.
proc mkarchive::excludedWithin {path} {
    variable excludes
    while {$path ne ""} {
        if {[matches $excludes $path]} {
            return 1
        }
        set path [dirOf $path]
    }
    return 0
}

# Archive paths are names joined by "/".  They are split here as strings:
# Tcl's file commands take a leading "~" for a home directory ("file tail"
# gives "./~name", "file dirname ~name" gives "~name").

# The archive path of NAME inside archive directory DIR ("" is the top).
proc mkarchive::joinPath {dir name} {
    expr {$dir eq "" ? $name : "$dir/$name"}
}

# The directory part of an archive path ("" is the top).
proc mkarchive::dirOf {path} {
    string range $path 0 [expr {[string last / $path] - 1}]
}

# The last name of an archive path.
proc mkarchive::tailOf {path} {
    string range $path [expr {[string last / $path] + 1}] end
}

# The name of a host file system entry, without the "./" that protects a
# leading "~".
proc mkarchive::entryName {entry} {
    set name [file tail $entry]
    if {[string match ./~* $name]} {
        set name [string range $name 2 end]
    }
    return $name
}

proc mkarchive::addFile {source path} {
    variable files
    variable date
    variable excludes
    variable raw
    if {[matches $excludes $path]} {
        return
    }
    set data [readFile $source]
    # Column files are stored as they are, so that `tavrel open` decodes
    # them where they lie in the mapped archive.
    if {[matches $raw $path] || ![catch {tavrel load $data}]} {
        set packed $data
    } else {
        set packed [zlib compress $data]
        if {[string length $packed] >= [string length $data]} {
            set packed $data
        }
    }
    set mtime [expr {$date ne "" ? $date : [file mtime $source]}]
    set files($path) [list [string length $data] $mtime $packed]
}

proc mkarchive::addTree {source path} {
    variable excludes
    if {[matches $excludes $path]} {
        return
    }
    # Hidden entries too; "." and ".." are not entries.
    set entries [glob -nocomplain -directory $source * .*]
    foreach entry [lsort $entries] {
        set name [entryName $entry]
        if {$name eq "." || $name eq ".."} {
            continue
        }
        add $entry [joinPath $path $name]
    }
}

# The file holding a runtime's bytes.  The running executable is mounted
# over its own path, so its bytes are read through /proc/self/exe.
proc mkarchive::hostFile {runtime} {
    if {[info exists ::tcl::zorbixpath]
            && [file normalize $runtime] eq [file normalize $::tcl::zorbixpath]
            && [file readable /proc/self/exe]} {
        return /proc/self/exe
    }
    return $runtime
}

proc mkarchive::add {source path} {
    if {[file isdirectory $source]} {
        addTree $source $path
    } elseif {[file isfile $source]} {
        addFile $source $path
    }
    # Anything else (a dangling link, a device) has no place in an archive.
}


# Carries over every file of the archive of the column file EXE.
proc mkarchive::carryOver {exe} {
    variable files
    variable excludes
    if {[catch {tavrel open $exe} root]} {
        return
    }
    set dirs [tavrel get $root 0 dirs]
    set names [tavrel get $dirs * name]
    set parents [tavrel get $dirs * parent]
    # A directory's path is the chain of names up to, not including, row 0.
    set rows [llength $names]
    for {set r 0} {$r < $rows} {incr r} {
        set chain {}
        set d $r
        while {$d != 0} {
            if {$d < 0 || $d >= $rows || [llength $chain] > $rows} {
                error "$exe: malformed directory table at row $r"
            }
            set chain [linsert $chain 0 [lindex $names $d]]
            set d [lindex $parents $d]
        }
        set dirPath [join $chain /]
        set fv [tavrel get $dirs $r files]
        set count [tavrel get $fv #]
        for {set i 0} {$i < $count} {incr i} {
            lassign [tavrel get $fv $i *] name size mtime contents
            set path [joinPath $dirPath $name]
            if {![excludedWithin $path]} {
                set files($path) [list $size $mtime $contents]
            }
        }
    }
}

# The root view of the archive holding every collected file.
proc mkarchive::buildView {} {
    variable files
    variable dirsDesc
    # Every directory that holds a file, and its ancestors.
    array set dirRow {{} 0}
    set dirPaths {}
    foreach path [array names files] {
        set dir [dirOf $path]
        while {$dir ne "" && ![info exists seen($dir)]} {
            set seen($dir) 1
            lappend dirPaths $dir
            set dir [dirOf $dir]
        }
    }
    # A path sorts after its prefixes, so parents come before children.
    set dirPaths [lsort $dirPaths]
    set rows [list <root> -1]
    set row 0
    foreach dir $dirPaths {
        set dirRow($dir) [incr row]
        lappend rows [tailOf $dir] $dirRow([dirOf $dir])
    }
    foreach path [lsort [array names files]] {
        lappend content($dirRow([dirOf $path])) [tailOf $path] $path
    }
    set flat {}
    for {set r 0} {$r <= $row} {incr r} {
        set cells {}
        if {[info exists content($r)]} {
            foreach {name path} [lsort -stride 2 -index 0 $content($r)] {
                lappend cells $name {*}$files($path)
            }
        }
        lappend flat {*}[lrange $rows [expr {2 * $r}] [expr {2 * $r + 1}]] \
            [tavrel def [lindex $dirsDesc 2 1] $cells]
    }
    return [tavrel def [list [list dirs $dirsDesc]] [list [tavrel def $dirsDesc $flat]]]
}

proc mkarchive::main {argv} {
    variable excludes
    variable date
    set runtime {}
    while {[string match -* [lindex $argv 0]]} {
        set argv [lassign $argv option value]
        if {[llength $argv] == 0 && $value eq ""} {
            usage "$option needs a value"
        }
        switch -- $option {
            -runtime { set runtime $value }
            -exclude { lappend excludes $value }
            -raw { variable raw; lappend raw $value }
            -date {
                if {![string is entier -strict $value]} {
                    usage "-date needs seconds"
                }
                set date $value
            }
            default { usage "unknown option $option" }
        }
    }
    set argv [lassign $argv output]
    if {$output eq "" || [llength $argv] % 2 != 0} {
        usage
    }
    if {$runtime ne ""} {
        carryOver $runtime
    }
    foreach {source dest} $argv {
        if {![file exists $source]} {
            error "$source: no such file or directory"
        }
        set dest [string trim $dest /]
        if {$dest eq "."} {
            set dest ""
        }
        if {[file isdirectory $source]} {
            add $source $dest
        } else {
            add $source [joinPath $dest [entryName $source]]
        }
    }
    set view [buildView]
    if {$runtime ne ""} {
        set host [readFile [hostFile $runtime]]
        set host [string range $host 0 [expr {[::tvtcl::columnFileStart $host] - 1}]]
        set mode 0755
    } else {
        set host {}
        set mode {}
    }
    writeOutput $output $host $mode $view
}

# Writes OUTPUT anew: HOST bytes, or (when HOST is empty) the bytes OUTPUT
# holds already, followed by the archive of VIEW; MODE is the new file's
# permissions, or empty to keep OUTPUT's (a new plain archive gets 0644).
# Written beside the output and renamed over it at the end, so that a
# runtime may be rebuilt from itself and a failure leaves no half file.
# The new file is created exclusively under an unpredictable name by `file
# tempfile` (nothing that exists there, a planted link included, is
# opened) and removed again on any failure; errors name OUTPUT.  A process
# killed by a signal leaves the file beside OUTPUT behind: Tcl cannot
# catch signals.
proc mkarchive::writeOutput {output host mode view} {
    if {$host eq "" && [file exists $output]} {
        set host [readFile $output]
        if {$mode eq ""} {
            set mode [file attributes $output -permissions]
        }
    }
    if {$mode eq ""} {
        set mode 0644
    }
    if {[catch {file tempfile temp $output.tmp} chan options]} {
        error "cannot create a file beside \"$output\": [lindex [dict get $options -errorcode] end]"
    }
    if {[catch {
        fconfigure $chan -translation binary
        puts -nonewline $chan $host
        tavrel write $view $chan
        # Buffered bytes that do not fit fail here.
        close $chan
        file attributes $temp -permissions $mode
        file rename -force $temp $output
    } message options]} {
        # Closing again reports the same failure, and releases the channel.
        catch {close $chan}
        file delete -force $temp
        set code [dict get $options -errorcode]
        if {[lindex $code 0] eq "POSIX"} {
            set message [lindex $code end]
        }
        error "error writing \"$output\": $message"
    }
}

# In -init- mode argv still holds "-init-" and this script's path.
if {[lindex $argv 0] eq "-init-"} {
    set argv [lrange $argv 2 end]
}
if {[catch {mkarchive::main $argv} message]} {
    puts stderr "mkarchive: $message"
    exit 1
}
exit 0
