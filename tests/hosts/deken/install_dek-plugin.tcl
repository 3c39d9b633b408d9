# A GUI plugin of the tests: once Pd's package manager, the deken plugin, has
# loaded, it opens its Find externals window and installs the package named by
# TANDREL_DEKEN_DEK as "Install DEK file..." does, through the plugin's own
# install, into the folder TANDREL_DEKEN_INTO, keeping the file; it writes what
# the plugin read and said to TANDREL_DEKEN_REPORT, one "key value" a line, and
# Pd quits. (Install DEK file... first checks the checksum file beside the
# package; deken 0.9.6's check passes whatever the file holds, so it is left out.)
namespace eval ::tandrel_deken_test {}

proc ::tandrel_deken_test::run {} {
    if {[info procs ::deken::install_package] eq ""} {
        after 100 ::tandrel_deken_test::run
        return
    }
    set dek $::env(TANDREL_DEKEN_DEK)
    set lines [list "deken $::deken::version"]
    # the Find externals window, which the install reports into
    ::deken::open_searchui $::deken::winid
    set parsed [::deken::utilities::parse_filename [file tail $dek]]
    lappend lines "name [lindex $parsed 0]" "version [lindex $parsed 1]" "archs [lindex $parsed 2]"
    lappend lines "installable [::deken::architecture_match [lindex $parsed 2]]"
    # the plugin unzips with tcllib where it finds it, else with the unzip program
    lappend lines "unzipper [expr {[catch {package present zipfile::decode}] ? "unzip" : "tcllib"}]"
    if {[catch {::deken::install_package $dek "" $::env(TANDREL_DEKEN_INTO) 1} error]} {
        lappend lines "failed $error"
    } else {
        lappend lines "said [string map {"\n" " "} [$::deken::infoid get 1.0 end]]"
    }
    set f [open $::env(TANDREL_DEKEN_REPORT).tmp w]
    puts $f [join $lines "\n"]
    close $f
    file rename -force $::env(TANDREL_DEKEN_REPORT).tmp $::env(TANDREL_DEKEN_REPORT)
    pdsend "pd quit"
}

after idle ::tandrel_deken_test::run
