# Boot script of the zorbix archive.  The pre-init boot evaluates it at
# global level; it only defines tclInit, which Tcl's initialisation calls
# next in place of its own library search.  tclInit mounts the archive at
# the executable's resolved path, settles the system encoding, points Tcl at
# the script library inside the archive, runs the optional config.tcl and
# Tcl's init.tcl, and confines auto_path to the archive.

proc tclInit {} {
    rename tclInit {}
    global auto_path tcl_library tcl_libPath tcl_version zorbix_system_encoding

    # Normalising a path below the executable resolves symbolic links in
    # every component, the executable's own name included.
    set noe [file dirname [file normalize [file join $::tcl::zorbixpath __dummy__]]]
    set tcl_library [file join $noe lib tcl$tcl_version]
    set tcl_libPath [list $tcl_library [file join $noe lib]]
    unset -nocomplain ::tclDefaultLibrary

    # Mount tables are per thread: a further interpreter in this thread
    # finds the archive mounted already.
    if {![file isdirectory $noe]} {
        load {} vfs

        set rootv [tavrel get $::tavrel::morbel_root 0 dirs]
        set dname [tavrel get $rootv * name]
        set prows [tavrel get $rootv * parent]

        # The tclvfs scripts and the mount driver come straight out of the
        # archive's directory table; nothing is mounted yet.
        set lib -1
        foreach r [lsearch -integer -all $prows 0] {
            if {[lindex $dname $r] eq "lib"} {
                set lib $r
                break
            }
        }
        foreach {pattern file} {
            vfs1* vfsUtils.tcl  vfs1* vfslib.tcl  tvtcl4* tbclvfs.tcl
        } {
            set n -1
            if {$lib >= 0} {
                foreach z [lsearch -integer -all $prows $lib] {
                    if {[string match $pattern [lindex $dname $z]]} {
                        set files [tavrel get $rootv $z files]
                        set n [lsearch -exact [tavrel get $files * name] $file]
                        break
                    }
                }
            }
            if {$n < 0} {
                error "$pattern/$file: cannot find startup script"
            }
            set script [tavrel get $files $n contents]
            # Stored compressed exactly when the stored length differs.
            if {[string length $script] != [tavrel get $files $n size]} {
                set script [zlib decompress $script]
            }
            uplevel #0 $script
        }

        # The driver's caches for the executable's own archive, filled here
        # rather than opening the archive a second time.
        set ::vfs::tbcl::v::rootv(exe) $rootv
        set ::vfs::tbcl::v::dname(exe) $dname
        set ::vfs::tbcl::v::prows(exe) $prows
        vfs::filesystem mount $noe [list ::vfs::tbcl::handler exe]

        encoding dirs [list [file join [info library] encoding]]
        if {[info exists zorbix_system_encoding]} {
            catch {encoding system $zorbix_system_encoding}
            unset zorbix_system_encoding
        }
        if {[encoding system] eq "identity"} {
            switch -- $::tcl_platform(platform) {
                windows   { encoding system cp1252 }
                macintosh { encoding system macRoman }
                default   { encoding system iso8859-1 }
            }
        }

        # File names convert with the system encoding: mount again under the
        # name computed with the final one.
        vfs::filesystem unmount $noe
        set noe [file dirname [file normalize [file join $::tcl::zorbixpath __dummy__]]]
        set tcl_library [file join $noe lib tcl$tcl_version]
        set tcl_libPath [list $tcl_library [file join $noe lib]]
        vfs::filesystem mount $noe [list ::vfs::tbcl::handler exe]
    }

    namespace eval ::vfs { variable zorbix_version 1 }
    catch {uplevel #0 [list source [file join $noe config.tcl]]}
    # With auto_path set, init.tcl leaves TCLLIBPATH alone: a value that is
    # no list would fail it half-way.
    set auto_path $tcl_libPath
    uplevel #0 [list source [file join $tcl_library init.tcl]]
    # Packages come from the archive first; directories named in TCLLIBPATH
    # (a Tcl list, as tclsh reads it) follow, so that host packages can be
    # used without one of them replacing a package of the archive.
    set auto_path $tcl_libPath
    if {[info exists ::env(TCLLIBPATH)] && ![interp issafe]
            && [string is list $::env(TCLLIBPATH)]} {
        foreach dir $::env(TCLLIBPATH) {
            if {$dir ni $auto_path} { lappend auto_path $dir }
        }
    }
}
