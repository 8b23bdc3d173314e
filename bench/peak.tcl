# Memory figures of the running process, shared by the benchmarks.

# A field of /proc/self/status in kB (VmRSS, VmHWM).
proc status {key} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    regexp "$key:\\s+(\\d+)" $text -> kb
    return $kb
}
# Resets the peak (VmHWM) to the current RSS; 0 where the kernel refuses.
proc resetPeak {} {
    # Writing 5 to clear_refs resets VmHWM to the current RSS.
    if {[catch {set f [open /proc/self/clear_refs w]; puts $f 5; close $f}]} { return 0 }
    return 1
}
