# wrap.tcl -- the wrap and inspect tool of the zorbix runtime, package
# zorbix::wrap.  On the command line of a runtime without a main.tcl:
#
#   zorbix -wrap OUTPUT DIR ?DIR ...? ?OPTION ...?
#   zorbix -add APP DIR ?DIR ...? ?OPTION ...?
#   zorbix -list APP ?GLOB?
#   zorbix -extract APP DIR ?GLOB?
#   zorbix --help | -h | --version
#
# and from scripts as the procedures Wrap, Add, List, Extract and Main.
#
# OUTPUT becomes the executable part of a runtime followed by one archive:
# the runtime's own archive tree with the trees of the DIRs merged over it,
# in order (a later file replaces an earlier one at the same path).  A
# "main.tcl" at the top is the application.  The tree is collected in a
# vfs::wrix mount and its archive written into a temporary file beside
# OUTPUT, which is renamed over OUTPUT only once it is complete; it is
# created exclusively (a planted link is never followed) and removed
# whatever ends the work, signals included where the runtime can catch
# them.

package require Tcl 8.6
package require tavrel
package require vfs::wrix
package provide zorbix::wrap 1.0
source [file join [file dirname [info script]] columnfile.tcl]

namespace eval ::zorbix::wrap {
    namespace export Wrap Add List Extract Main

    # Left out of every tree, at any depth, by name.
    variable defaultExcludes {.git .svn .hg *~}
    # The runtime's start-up scripts at the archive's top: replacing them
    # changes how every application boots.
    variable startupFiles {boot.tcl config.tcl}

    variable usages {
        -wrap    {OUTPUT DIR ?DIR ...?}
        -add     {APP DIR ?DIR ...?}
        -list    {APP ?GLOB?}
        -extract {APP DIR ?GLOB?}
        --help   {}
        -h       {}
        --version {}
    }
}

# ---------------------------------------------------------------------------
# Errors and names

# Fails so that Main answers with the usage line of the command (status 2),
# after MESSAGE when there is one.
proc ::zorbix::wrap::usageError {{message {}}} {
    return -code error -level 2 -errorcode [list ZORBIX USAGE [expr {$message ne ""}]] \
        [expr {$message eq "" ? "wrong # args" : $message}]
}

proc ::zorbix::wrap::programName {} {
    set exe [info nameofexecutable]
    expr {$exe eq "" ? "zorbix" : [file tail $exe]}
}

# The reason of a failed file operation, without the channel's name
# ("error writing "file5": no space left on device" says nothing of the
# file): the system's message when there is one.
proc ::zorbix::wrap::reason {options message} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "POSIX"} {
        return [lindex $code 2]
    }
    regsub {^error [a-z]+ "[^"]*": } $message {} message
    return $message
}

# Runs SCRIPT in the caller; an error of it names the file PATH.
proc ::zorbix::wrap::writing {path script} {
    if {[catch {uplevel 1 $script} message options]} {
        error "cannot write $path: [reason $options $message]"
    }
}

# Archive paths are lists of names; they are shown joined by "/".
proc ::zorbix::wrap::showPath {path} {
    join $path /
}

# A host path for the name list PATH below DIR.  A leading "~" is protected:
# Tcl's file commands would take it for a home directory.
proc ::zorbix::wrap::hostPath {dir path} {
    set parts {}
    foreach name $path {
        lappend parts [expr {[string index $name 0] eq "~" ? "./$name" : $name}]
    }
    file join $dir {*}$parts
}

# NAME with the characters that an undecodable byte turns into shown as
# that byte (\xE9), so that the message names the file as it is on disk.
proc ::zorbix::wrap::escapeName {name} {
    set result {}
    foreach char [split $name {}] {
        scan $char %c code
        append result [expr {$code >= 0x80 && $code <= 0xff ? [format {\x%02X} $code] : $char}]
    }
    return $result
}

# The name of a host directory entry, without the "./" that protects "~".
proc ::zorbix::wrap::entryName {entry} {
    set name [file tail $entry]
    if {[string match ./~* $name]} {
        set name [string range $name 2 end]
    }
    return $name
}

proc ::zorbix::wrap::readFile {path} {
    set f [open $path r]
    try {
        fconfigure $f -translation binary
        read $f
    } finally {
        close $f
    }
}

# ---------------------------------------------------------------------------
# Archives

# DATA without the column file appended to it, if any.
proc ::zorbix::wrap::hostPart {data} {
    string range $data 0 [expr {[::tvtcl::columnFileStart $data] - 1}]
}

# The file holding the running executable's bytes: its own path is where
# its archive is mounted; the link /proc/self/exe names the file itself.
proc ::zorbix::wrap::runningExecutable {} {
    foreach path [list /proc/self/exe [info nameofexecutable]] {
        if {$path ne "" && [file isfile $path] && [file readable $path]} {
            return $path
        }
    }
    error "cannot read the executable [info nameofexecutable]"
}

# The file holding the bytes of FILE.  The running executable is mounted
# over its own path, which is then a directory: its bytes are read through
# /proc/self/exe.
proc ::zorbix::wrap::realFile {file} {
    if {[info exists ::tcl::zorbixpath]
            && [file normalize $file] eq [file normalize $::tcl::zorbixpath]} {
        return [runningExecutable]
    }
    return $file
}

# The archive of the column file FILE: a dict with "files", a list of
# {path size date stored} (stored: the contents as kept, compressed exactly
# when their length differs from size), and "dirs", the list of directory
# paths.  Every name is checked, so that no path read here can leave the
# directory it is later written below.
proc ::zorbix::wrap::readArchive {file} {
    set real [realFile $file]
    if {![file isfile $real]} {
        error "$file: no such file"
    }
    if {[catch {tavrel open $real} root]} {
        error "$file holds no archive; an executable that was stripped has lost its archive"
    }
    if {[catch {
        set dirs [tavrel get $root 0 dirs]
        set names [tavrel get $dirs * name]
        set parents [tavrel get $dirs * parent]
    }]} {
        error "$file: its column file is not an archive of files"
    }
    set rows [llength $names]
    set dirPaths [list {}]
    set files {}
    for {set r 0} {$r < $rows} {incr r} {
        if {$r > 0} {
            # Parents come before their children: a table that says
            # otherwise could make a path of itself.
            set parent [lindex $parents $r]
            set name [lindex $names $r]
            if {![string is integer -strict $parent] || $parent < 0 || $parent >= $r} {
                error "$file: damaged archive (directory $r has parent $parent)"
            }
            checkName $file $name
            lappend dirPaths [concat [lindex $dirPaths $parent] [list $name]]
        }
        if {[catch {
            set fv [tavrel get $dirs $r files]
            set count [tavrel get $fv #]
        }]} {
            error "$file: damaged archive (directory $r has no file table)"
        }
        for {set i 0} {$i < $count} {incr i} {
            lassign [tavrel get $fv $i *] name size date stored
            checkName $file $name
            lappend files [list [concat [lindex $dirPaths $r] [list $name]] $size $date $stored]
        }
    }
    dict create files $files dirs [lrange $dirPaths 1 end]
}

proc ::zorbix::wrap::checkName {file name} {
    if {$name in {{} . ..} || [string first / $name] >= 0 || [string first \0 $name] >= 0} {
        error "$file: damaged archive (the name [list $name] cannot be a file name)"
    }
}

# The contents of an archive entry's stored bytes.
proc ::zorbix::wrap::contents {size stored} {
    if {[string length $stored] != $size} {
        return [zlib decompress $stored]
    }
    return $stored
}

# ---------------------------------------------------------------------------
# Collecting the new archive
#
# The job array of the build in progress:
#   entries   dict: archive path -> {archive SIZE DATE STORED} or {host PATH}
#   dirs      dict: archive paths of directories (also empty ones)
#   origin    dict: archive path -> host path, of the trees' and packages' files
#   notices   what was left out, and warnings, in order
#   excludes  the user's exclusion globs
#   skip      normalised host paths never carried (the output, the temporary file)
#   realDirs  dict: device:inode -> {host path, archive path} of each directory
#             stored, so that one reached a second way is stored once

# Adds the directories and files of ARCHIVE (from readArchive); with KEEP,
# a command prefix called with an archive path, only those it accepts.
proc ::zorbix::wrap::addArchiveFiles {archive {keep {}}} {
    variable job
    foreach dir [dict get $archive dirs] {
        if {$keep eq "" || [{*}$keep $dir]} {
            dict set job(dirs) $dir {}
        }
    }
    foreach entry [dict get $archive files] {
        lassign $entry path size date stored
        if {$keep eq "" || [{*}$keep $path]} {
            dict set job(entries) $path [list archive $size $date $stored]
        }
    }
}

# Whether the archive path PATH of a tree's entry is left out: by its name
# for the default globs, by its name or whole path for the user's.
proc ::zorbix::wrap::excluded {path} {
    variable job
    variable defaultExcludes
    set name [lindex $path end]
    foreach pattern $defaultExcludes {
        if {[string match $pattern $name]} {
            return 1
        }
    }
    set shown [showPath $path]
    foreach pattern $job(excludes) {
        if {[string match $pattern $name] || [string match $pattern $shown]} {
            return 1
        }
    }
    return 0
}

# The device and inode of the directory PATH (followed if a link), the key
# by which a directory reached twice is recognised.
proc ::zorbix::wrap::dirKey {path} {
    file stat $path st
    return $st(dev):$st(ino)
}

# The entries of host directory DIR, in name order, without "." and "..".
proc ::zorbix::wrap::listDirectory {dir} {
    set result {}
    foreach entry [lsort [glob -nocomplain -directory $dir * .*]] {
        if {[entryName $entry] ni {. ..}} {
            lappend result $entry
        }
    }
    return $result
}

# Records the real directories (not reached through links) of the tree
# DIR, so that a link to one of them is not stored a second time.
proc ::zorbix::wrap::scanDirectories {dir path} {
    variable job
    dict set job(realDirs) [dirKey $dir] [list $dir $path]
    foreach entry [listDirectory $dir] {
        set sub [concat $path [list [entryName $entry]]]
        if {[excluded $sub]} {
            continue
        }
        if {![catch {file lstat $entry st}] && $st(type) eq "directory"} {
            scanDirectories $entry $sub
        }
    }
}

# Collects the tree below host directory DIR as archive directory PATH.
# ANCESTORS holds the keys of the directories being walked: a link back to
# one of them is a loop.
proc ::zorbix::wrap::walk {dir path ancestors} {
    variable job
    dict set job(dirs) $path {}
    foreach entry [listDirectory $dir] {
        set sub [concat $path [list [entryName $entry]]]
        if {[excluded $sub]} {
            lappend job(notices) "left out $entry"
            continue
        }
        if {[file normalize $entry] in $job(skip)} {
            continue
        }
        if {[catch {file lstat $entry st} message options]} {
            # glob gave a name that does not lead back to the file: the
            # host's name does not convert in the system encoding.
            if {[lindex [dict get $options -errorcode] 1] eq "ENOENT"} {
                error "[escapeName $entry]: the name does not read back in the\
                    system encoding ([encoding system]); rename the file or\
                    leave it out with -exclude"
            }
            error $message
        }
        set type $st(type)
        set link [expr {$type eq "link"}]
        if {$link} {
            if {[catch {file stat $entry target}]} {
                lappend job(notices) "left out $entry: a link to\
                    [file readlink $entry], which does not exist"
                continue
            }
            set type $target(type)
        }
        if {$type eq "directory"} {
            set key [dirKey $entry]
            if {$key in $ancestors} {
                lappend job(notices) [expr {$link
                    ? "left out $entry: a link loop back to [file readlink $entry]"
                    : "left out $entry: a loop, the directory is being walked already"}]
                continue
            }
            # A directory reached a second way (through a link, or below a
            # link out of the trees that leads back into them) is stored
            # once, where it was found first or where it really is.
            if {[dict exists $job(realDirs) $key]} {
                lassign [dict get $job(realDirs) $key] realDir realPath
                if {$link || $realPath ne $sub} {
                    lappend job(notices) "left out $entry: [expr {$link ? "a link to"
                        : "the same directory as"}] $realDir, which is stored once,\
                        in its own place"
                    continue
                }
            } else {
                dict set job(realDirs) $key [list $entry $sub]
            }
        }
        switch -- $type {
            directory {
                walk $entry $sub [linsert $ancestors end $key]
            }
            file {
                dict set job(entries) $sub [list host $entry]
                dict set job(origin) $sub $entry
            }
            default {
                lappend job(notices) "left out $entry: not a file or directory ($type)"
            }
        }
    }
}

# The archive paths of ENTRIES that would replace the runtime's own
# start-up files: boot.tcl and config.tcl at the top, anything in one of the
# runtime's folders under lib/, and any other file of the runtime's archive
# under lib/ (in lib/tcl8, the module folders, new modules may be added).
proc ::zorbix::wrap::reservedPaths {runtime paths} {
    variable startupFiles
    set runtimeFiles {}
    set libFolders {}
    foreach entry [dict get $runtime files] {
        set path [lindex $entry 0]
        dict set runtimeFiles $path {}
        if {[lindex $path 0] eq "lib" && [llength $path] > 2 && [lindex $path 1] ne "tcl8"} {
            dict set libFolders [lindex $path 1] {}
        }
    }
    set result {}
    foreach path $paths {
        if {([llength $path] == 1 && $path in $startupFiles)
                || ([lindex $path 0] eq "lib" && [llength $path] >= 2
                    && [dict exists $libFolders [lindex $path 1]])
                || ([lindex $path 0] eq "lib" && [dict exists $runtimeFiles $path])} {
            lappend result $path
        }
    }
    return $result
}

# ---------------------------------------------------------------------------
# Host packages

# What tclsh8.6 knows of package NAME (VERSION a requirement, or empty): a
# dict with version, dir (the folder its index is in), script (its
# "package ifneeded" script) and module (the module file, for a Tcl module).
# The package is looked for as "package require" would look, without
# running any of its code.
proc ::zorbix::wrap::hostPackage {name version} {
    set tclsh [auto_execok tclsh8.6]
    if {$tclsh eq ""} {
        error "-package $name: tclsh8.6 is not on PATH (it finds the host's packages)"
    }
    set script [string map [list @NAME@ [list $name] @REQ@ [list $version]] {
        rename package ::tclPackage
        # Each index is sourced with the variable dir naming its folder.
        proc package {args} {
            if {[lindex $args 0] eq "ifneeded" && [llength $args] == 4} {
                upvar 1 dir dir
                if {[info exists dir]} {
                    set ::found([lrange $args 1 2]) $dir
                }
            }
            uplevel 1 [list ::tclPackage {*}$args]
        }
        set name @NAME@
        set req @REQ@
        catch {{*}[package unknown] $name {*}$req}
        set best {}
        foreach v [package versions $name] {
            if {($req eq "" || [package vsatisfies $v $req])
                    && ($best eq "" || [package vcompare $v $best] > 0)} {
                set best $v
            }
        }
        if {$best eq ""} {
            puts [list missing [package versions $name]]
            exit
        }
        set script [package ifneeded $name $best]
        set dir [expr {[info exists found([list $name $best])] ? $found([list $name $best]) : ""}]
        set module {}
        regexp {source -encoding utf-8 (\S+\.tm)} $script -> module
        puts [list found $best $dir $script $module]
    }]
    if {[catch {exec {*}$tclsh << $script 2>@1} answer]} {
        error "-package $name: tclsh8.6 failed: $answer"
    }
    set answer [lindex [split $answer \n] end]
    if {[catch {lindex $answer 0} kind] || $kind ni {found missing}} {
        error "-package $name: unexpected answer from tclsh8.6: $answer"
    }
    if {$kind eq "missing"} {
        set versions [lindex $answer 1]
        error "-package $name: no such package on the host[expr {$versions eq "" ? "" :
            " in version $version (there are [join $versions {, }])"}]"
    }
    lassign $answer - version dir script module
    dict create version $version dir $dir script $script module $module
}

# Adds host package NAME ?VERSION? to the archive's lib/: its whole folder,
# shared libraries included, or, for a Tcl module, the module file into
# lib/tcl8/8.6 where the runtime's module search looks.
proc ::zorbix::wrap::addPackage {name version} {
    variable job
    set found [hostPackage $name $version]
    dict with found {}
    if {$module ne ""} {
        set path [concat lib tcl8 8.6 [lrange [split [string map {:: /} $name] /] 0 end-1] \
                      [list [file tail $module]]]
        dict set job(entries) $path [list host $module]
        dict set job(origin) $path $module
        return
    }
    if {$dir eq ""} {
        error "-package $name: $name $version is built into Tcl or has no folder"
    }
    # Files the index loads from elsewhere would be missing in the
    # application; the folder alone must hold the package.
    set root [file normalize $dir]
    foreach word [regexp -all -inline {/[^\s\[\]{}\";]+} $script] {
        if {[file isfile $word] && ![string match $root/* [file normalize $word]]} {
            error "-package $name: $name $version uses $word, outside its folder $dir"
        }
    }
    set path [list lib [file tail $root]]
    scanDirectories $root $path
    walk $root $path [list [dirKey $root]]
}

# ---------------------------------------------------------------------------
# Writing

# A new file beside PATH, created exclusively (an existing file or a
# planted link makes the creation fail instead of being followed) under a
# name no other process can predict.  Returns {path channel}.
proc ::zorbix::wrap::createTemporary {path} {
    for {set try 0} {$try < 20} {incr try} {
        set temp $path.wrap-[randomToken]
        if {![catch {open $temp {WRONLY CREAT EXCL} 0700} chan options]} {
            return [list $temp $chan]
        }
        if {[lindex [dict get $options -errorcode] 1] ne "EEXIST"} {
            error "cannot create $temp: [reason $options $chan]"
        }
    }
    error "cannot create a temporary file beside $path"
}

proc ::zorbix::wrap::randomToken {} {
    if {![catch {
        set f [open /dev/urandom rb]
        set bytes [read $f 8]
        close $f
    }] && [string length $bytes] == 8} {
        binary scan $bytes H* token
        return $token
    }
    format %08x%08x [expr {int(rand() * 0x7fffffff)}] [clock clicks]
}

# Writes DATA to the new channel CHAN of the file PATH and closes it.
proc ::zorbix::wrap::writeAndClose {chan path data} {
    try {
        writing $path {
            fconfigure $chan -translation binary
            puts -nonewline $chan $data
            close $chan
        }
    } on error {message options} {
        catch {close $chan}
        return -options $options $message
    }
}

# The runtime removes PATH if a signal ends the process (an empty PATH:
# nothing); without that command (in tclsh) signals leave it behind.
proc ::zorbix::wrap::guard {path} {
    if {[llength [info commands ::zorbix::removeOnSignal]]} {
        ::zorbix::removeOnSignal $path
    }
}

# Writes the collected tree into a vfs::wrix mount over TEMP, and the
# archive it makes to CHAN, the open channel of TEMP after the executable
# part.  The mount itself writes nothing: the one channel of the file
# created exclusively receives every byte.
proc ::zorbix::wrap::writeOutput {temp chan} {
    variable job
    vfs::wrix::Mount {} $temp
    try {
        foreach dir [lsort [dict keys $job(dirs)]] {
            if {[llength $dir]} {
                set mp [hostPath $temp $dir]
                if {![file isdirectory $mp]} {
                    file mkdir $mp
                }
            }
        }
        dict for {path entry} $job(entries) {
            set mp [hostPath $temp $path]
            if {![file isdirectory [file dirname $mp]]} {
                file mkdir [file dirname $mp]
            }
            if {[lindex $entry 0] eq "archive"} {
                lassign $entry - size date stored
                set data [contents $size $stored]
                # Files of an archive keep the form they were stored in:
                # the runtime stores the scripts every start-up reads as
                # they are, so that a wrapped application boots as fast.
                if {[string length $data] == $size} {
                    vfs::wrix::putStored [join $path /] $size $date $stored
                    continue
                }
            }
            set out [open $mp w]
            fconfigure $out -translation binary
            if {[lindex $entry 0] eq "archive"} {
                puts -nonewline $out $data
            } else {
                set source [lindex $entry 1]
                set in [open $source r]
                fconfigure $in -translation binary
                fcopy $in $out
                close $in
                set date [file mtime $source]
            }
            close $out
            file mtime $mp $date
        }
        set archive [vfs::wrix::makeDirsView]
    } finally {
        vfs::unmount $temp
    }
    writing $temp {
        tavrel write $archive $chan
    }
}

# The words after OUTPUT (or APP) of Wrap and Add: returns the DIRs, the
# runtime, the packages as name-version pairs and the force flag, and
# leaves the exclusion globs in the job.  A word after -package that is a
# version requirement is the package's version.
proc ::zorbix::wrap::parseOptions {words} {
    variable job
    set excludes {}
    set dirs {}
    set runtime {}
    set packages {}
    set force 0
    while {[llength $words]} {
        set words [lassign $words word]
        switch -exact -- $word {
            -exclude - -runtime {
                if {![llength $words]} {
                    usageError "$word needs a value"
                }
                set words [lassign $words value]
                if {$word eq "-exclude"} {
                    lappend excludes $value
                } else {
                    set runtime $value
                }
            }
            -package {
                if {![llength $words]} {
                    usageError "-package needs a name"
                }
                set words [lassign $words name]
                set version {}
                if {[llength $words] && ![catch {package vsatisfies 1 [lindex $words 0]}]} {
                    set words [lassign $words version]
                }
                lappend packages $name $version
            }
            -force {
                set force 1
            }
            default {
                if {[string index $word 0] eq "-"} {
                    usageError "unknown option $word"
                }
                lappend dirs $word
            }
        }
    }
    set job(excludes) $excludes
    list $dirs $runtime $packages $force
}

# The common part of Wrap and Add: MODE is "wrap" or "add", APP the
# application that Add starts from.
proc ::zorbix::wrap::build {mode output app words} {
    variable job
    array unset job
    array set job {entries {} dirs {} origin {} notices {} excludes {} skip {} realDirs {}}

    lassign [parseOptions $words] dirs runtime packages force
    if {$output eq "" || ([llength $dirs] == 0 && [llength $packages] == 0)} {
        usageError
    }
    foreach dir $dirs {
        if {![file isdirectory $dir]} {
            error "$dir: not a directory"
        }
    }
    set output [file normalize $output]
    if {[file isdirectory $output]} {
        error "$output: is a directory"
    }
    if {$runtime eq ""} {
        set runtimeFile [runningExecutable]
        set runtimeArchive [readArchive $runtimeFile]
    } else {
        set runtimeFile [realFile $runtime]
        if {[catch {readArchive $runtime} runtimeArchive]} {
            error "-runtime $runtime: not a zorbix runtime ($runtimeArchive)"
        }
    }

    # The executable part and the files the new archive starts from.
    if {$mode eq "add"} {
        set appArchive [readArchive $app]
        if {$runtime ne ""} {
            # The other runtime's files replace the application's copies.
            set host [hostPart [readFile $runtimeFile]]
            addArchiveFiles $runtimeArchive
            addArchiveFiles $appArchive [list apply {{runtime path} {
                expr {![llength [::zorbix::wrap::reservedPaths $runtime [list $path]]]}
            }} $runtimeArchive]
        } else {
            set host [hostPart [readFile [realFile $app]]]
            addArchiveFiles $appArchive
        }
    } else {
        set host [hostPart [readFile $runtimeFile]]
        addArchiveFiles $runtimeArchive
    }

    lassign [createTemporary $output] temp chan
    guard $temp
    try {
        set job(skip) [list $temp $output]
        fconfigure $chan -translation binary
        writing $temp {
            puts -nonewline $chan $host
        }

        foreach dir $dirs {
            scanDirectories $dir {}
        }
        foreach dir $dirs {
            walk $dir {} [list [dirKey $dir]]
        }
        foreach {name version} $packages {
            addPackage $name $version
        }

        set reserved [reservedPaths $runtimeArchive [dict keys $job(origin)]]
        if {[llength $reserved] && !$force} {
            set shown {}
            foreach path [lrange $reserved 0 4] {
                lappend shown "[showPath $path] (from [dict get $job(origin) $path])"
            }
            if {[llength $reserved] > 5} {
                lappend shown "and [expr {[llength $reserved] - 5}] more"
            }
            error "refusing to replace the runtime's own start-up files: [join $shown {, }];\
                the runtime boots from them, so an application that replaces them\
                may not start; give -force to replace them anyway"
        }
        if {![dict exists $job(entries) main.tcl]} {
            lappend job(notices) [expr {$mode eq "add"
                ? "warning: $app has no main.tcl and none was added: the result will start as a plain Tcl shell"
                : "warning: no DIR holds a main.tcl: $output will start as a plain Tcl shell"}]
        }

        writeOutput $temp $chan
        # Bytes still buffered that do not fit fail here.
        writing $temp {
            close $chan
        }
        set chan {}
        file attributes $temp -permissions 0755
        file rename -force $temp $output
    } on error {message options} {
        if {$chan ne ""} {
            catch {close $chan}
        }
        catch {file delete $temp}
        return -options $options $message
    } finally {
        guard {}
    }
    return $job(notices)
}

# ---------------------------------------------------------------------------
# Public procedures

# Makes the application OUTPUT from the runtime and the trees of the DIRs.
# ARGS are the DIRs and the options -exclude GLOB, -runtime EXE, -package
# NAME ?VERSION? and -force.  Returns the notices: what was left out, and
# warnings.
proc ::zorbix::wrap::Wrap {args} {
    build wrap [lindex $args 0] {} [lrange $args 1 end]
}

# Replaces the application APP by itself plus the trees and packages of
# ARGS (the arguments of Wrap after OUTPUT).  Returns the notices.
proc ::zorbix::wrap::Add {args} {
    build add [lindex $args 0] [lindex $args 0] [lrange $args 1 end]
}

# The files of APP's archive (an application, a runtime or any column
# archive of files) whose path matches GLOB: a list of {path size stored
# date}, sorted by path.
proc ::zorbix::wrap::List {app {pattern *}} {
    if {$app eq ""} {
        usageError
    }
    set result {}
    foreach entry [dict get [readArchive $app] files] {
        lassign $entry path size date stored
        set shown [showPath $path]
        if {[string match $pattern $shown]} {
            lappend result [list $shown $size [string length $stored] $date]
        }
    }
    lsort -index 0 $result
}

# Writes the files of APP's archive whose path matches GLOB below DIR, byte
# for byte, with their dates.  Returns the paths written.  A link found in
# the way is not followed.
proc ::zorbix::wrap::Extract {app dir {pattern *}} {
    set archive [readArchive $app]
    set written {}
    foreach entry [lsort -index 0 [dict get $archive files]] {
        lassign $entry path size date stored
        if {![string match $pattern [showPath $path]]} {
            continue
        }
        for {set i 0} {$i < [llength $path]} {incr i} {
            set target [hostPath $dir [lrange $path 0 $i]]
            if {![catch {file lstat $target st}] && $st(type) eq "link"} {
                error "$target: is a link, not followed"
            }
        }
        file mkdir [file dirname $target]
        writeAndClose [open $target {WRONLY CREAT TRUNC}] $target [contents $size $stored]
        file mtime $target $date
        lappend written $target
    }
    return $written
}

# Runs the command line ARGV (its first word the command) and returns the
# exit status: 0, 1 after an error, 2 after wrong usage.
proc ::zorbix::wrap::Main {argv} {
    variable usages
    set program [programName]
    set words [lassign $argv command]
    if {![dict exists $usages $command]} {
        puts stderr "$program: unknown command [list $command]; try $program --help"
        return 2
    }
    set status [catch {
        switch -- $command {
            --help - -h - --version {
                if {[llength $words]} {
                    usageError
                }
                puts [expr {$command eq "--version" ? [versionText] : [helpText]}]
            }
            -wrap {
                notify $command [Wrap {*}$words]
            }
            -add {
                notify $command [Add {*}$words]
            }
            -list {
                if {[llength $words] ni {1 2}} {
                    usageError
                }
                foreach entry [List {*}$words] {
                    lassign $entry path size stored date
                    puts [format "%10d %10d  %s  %s" $size $stored \
                              [clock format $date -format "%Y-%m-%d %H:%M:%S"] $path]
                }
            }
            -extract {
                if {[llength $words] ni {2 3}} {
                    usageError
                }
                Extract {*}$words
            }
        }
    } message options]
    if {$status == 0} {
        return 0
    }
    if {[lrange [dict get $options -errorcode] 0 1] eq {ZORBIX USAGE}} {
        if {[lindex [dict get $options -errorcode] 2]} {
            puts stderr "$program $command: $message"
        }
        puts stderr [string trimright "usage: $program $command [dict get $usages $command]"]
        return 2
    }
    puts stderr "$program $command: $message"
    return 1
}

proc ::zorbix::wrap::notify {command notices} {
    foreach notice $notices {
        puts stderr "[programName] $command: $notice"
    }
}

proc ::zorbix::wrap::versionText {} {
    set runtime [expr {[info exists ::vfs::zorbix_version] ? $::vfs::zorbix_version : "unknown"}]
    return "zorbix $runtime\nTcl [info patchlevel]\ntavrel [package require tavrel]"
}

proc ::zorbix::wrap::helpText {} {
    set p [programName]
    set docs [file join [file dirname [file normalize [info nameofexecutable]]] doc]
    if {![file isdirectory $docs]} {
        set docs "doc/ in the zorbix sources"
    }
    string map [list @P@ $p @DOCS@ $docs] [string trim {
Usage:
  @P@ ?-encoding NAME? SCRIPT ?ARG ...?
      Run a Tcl script.  A script named like an option runs as @P@ ./--help.
  @P@
      The interactive shell; it first sources ~/.zorbixrc.
  @P@ -init- SCRIPT ?ARG ...?
      In a runtime without an archive (zorbix-bare): run SCRIPT with Tcl's
      built-in commands and tavrel only.
  @P@ -wrap OUTPUT DIR ?DIR ...? ?OPTION ...?
      Make the single-file application OUTPUT: this runtime with the trees
      of the DIRs merged over its archive.  A main.tcl at the top is the
      application; it receives the whole command line.
  @P@ -add APP DIR ?DIR ...? ?OPTION ...?
      Replace the application APP by itself plus the DIRs' files.
  @P@ -list APP ?GLOB?
      List the files of APP's archive: size, stored size, date and path.
  @P@ -extract APP DIR ?GLOB?
      Write the files of APP's archive below DIR, byte for byte.
  @P@ --help | -h
      This text.
  @P@ --version
      The runtime's version, Tcl's patch level and the engine's version.

Options of -wrap and -add:
  -exclude GLOB
      Leave out the files and folders whose name or path matches GLOB
      (repeatable).  Folders .git, .svn, .hg and backups *~ always are.
  -runtime EXE
      Wrap onto the runtime EXE, another zorbix build, instead of this one.
  -package NAME ?VERSION?
      Copy the host package NAME, found as tclsh8.6 finds it, with its
      shared libraries into the application's lib/ (repeatable).
  -force
      Allow files that replace the runtime's own start-up files.

An application owns its command line: these commands work only in a
runtime without a main.tcl.  Manuals: @DOCS@
}]
}

# Run by the runtime for its command-line tool words (argv0 is this file).
if {[info exists ::argv0] && [info script] ne "" && $::argv0 eq [info script]} {
    exit [::zorbix::wrap::Main $::argv]
}
