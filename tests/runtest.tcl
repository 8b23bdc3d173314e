# Runs one tcltest file and exits non-zero when any test in it failed.
# Usage: tclsh8.6 runtest.tcl FILE.test   (or the runtime in place of tclsh)
package require tcltest 2
set ::runtestFile [file normalize [lindex $argv 0]]
set argv [lrange $argv 1 end]
set ::runtestFailed 0
tcltest::configure -testdir [file dirname $::runtestFile] -verbose {body error}
proc tcltest::cleanupTestsHook {} {
    variable numTests
    if {$numTests(Failed) > 0} { set ::runtestFailed 1 }
}
if {[catch {uplevel #0 [list source $::runtestFile]} msg opts]} {
    puts stderr "error sourcing $::runtestFile: $msg\n[dict get $opts -errorinfo]"
    exit 2
}
exit $::runtestFailed
