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
