# Pre-init boot: evaluated by Tcl_Init before the script library is looked
# for.  Opens the executable as a column file, finds "boot.tcl" in the
# archive's top directory and evaluates it; the boot script then defines
# tclInit, which Tcl's initialisation calls next.  An executable without an
# archive can still run one script: "-init- FILE" sources FILE and exits.
proc zorbixPreInit {} {
    rename zorbixPreInit {}
    load {} zorbixpath
    load {} tavrel
    namespace eval ::tavrel {}
    set n -1
    # Without a known path the variable reads "NULL", which must not be
    # opened as a file of the working directory: Linux still knows the
    # executable as /proc/self/exe.
    set exe [::tcl::zorbixpath]
    if {$exe eq "" && [file readable /proc/self/exe]} {
        set exe /proc/self/exe
    }
    # On failure the variable keeps the open's error message.
    if {$exe eq ""} {
        set ::tavrel::morbel_root "the executable's path is unknown"
    } elseif {![catch {tavrel open $exe} ::tavrel::morbel_root]} {
        if {[catch {tavrel get $::tavrel::morbel_root 0 dirs 0 files} files]} {
            error "\n  $::tcl::zorbixpath has a damaged VFS archive: $files"
        }
        set n [lsearch [tavrel get $files * name] boot.tcl]
    }
    if {$n >= 0} {
        array set a [tavrel get $files $n]
        if {![info exists a(contents)]} {
            error "no boot.tcl file"
        }
        # Stored compressed exactly when the stored length differs.
        if {$a(size) != [string length $a(contents)]} {
            set a(contents) [zlib decompress $a(contents)]
        }
        if {$a(contents) eq ""} {
            error "empty boot.tcl"
        }
        uplevel #0 $a(contents)
    } elseif {[info exists ::argv] && [lindex $::argv 0] eq "-init-"} {
        # (Interpreters created later run this script too, without argv.)
        uplevel #0 [list source [lindex $::argv 1]]
        exit
    } else {
        error "\n  $::tcl::zorbixpath has no VFS data to start up"
    }
}
zorbixPreInit
