# The computer keyboard for [tandrel-midi], from Pd's GUI.
#
# Pd's [key] hears every key typed in every window, also the keys that go
# into a box being edited, so typing "metro 50" into another patch would
# play the looper. This plugin hands a key to a looper only when it is typed
# into the window that shows the looper's panel, in run mode, with no box
# being edited and no number box taken by a click. Each panel marks itself
# with an invisible label "tandrel-typing-N-T" (N its $0, T a number it made
# when it loaded); the key goes to the receiver "tandrel-typing-N" as
# "typed KEY SHIFT T", KEY the character's code (BackSpace 8, Delete 127),
# SHIFT 1 while Shift is held. The panel takes only its own T, so a text in
# one window that names another window's panel plays nothing.
#
# A window opened before the last one at Pd's start holds the keyboard on
# itself rather than on its canvas, so the keys are heard on both.
#
# The object loads this file into the GUI when the library loads; without a
# GUI (pd -nogui) there is nothing to type into, and typing does nothing.

if {![namespace exists ::tandrel_typing]} {
namespace eval ::tandrel_typing {
    # per patch window: a number box or atom box took the keyboard with a
    # click, and keeps it until the next click elsewhere
    variable taken
    array set taken {}
}

proc ::tandrel_typing::receivers {tkcanvas} {
    set found {}
    foreach item [$tkcanvas find all] {
        if {[$tkcanvas type $item] ne "text"} {continue}
        set text [$tkcanvas itemcget $item -text]
        if {[regexp {^(tandrel-typing-[0-9]+)-([0-9]+)$} $text -> receiver mark]} {
            lappend found [list $receiver $mark]
        }
    }
    return [lsort -unique $found]
}

proc ::tandrel_typing::key {tkcanvas keysym char state} {
    variable taken
    if {[catch {winfo toplevel $tkcanvas} mytoplevel]} {return}
    if {[winfo class $mytoplevel] ne "PatchWindow"} {return}
    if {[info exists ::editmode($mytoplevel)] && $::editmode($mytoplevel)} {return}
    if {[info exists ::editingtext($mytoplevel)] && $::editingtext($mytoplevel)} {return}
    if {[info exists taken($mytoplevel)] && $taken($mytoplevel)} {return}
    # Control, Alt and Meta belong to Pd's menus
    if {$state & 0x0C} {return}
    switch -- $keysym {
        BackSpace {set code 8}
        Delete {set code 127}
        default {
            if {[string length $char] != 1} {return}
            scan $char %c code
        }
    }
    set shift [expr {$state & 1}]
    foreach found [receivers $tkcanvas] {
        lassign $found receiver mark
        pdsend "$receiver typed $code $shift $mark"
    }
}

# Pd's number boxes and atom boxes take every key after a click on them, until
# the next click elsewhere; the GUI does not hear of it, so the click is read
# here: an item of a [nbx] (tags ...BASE1, ...BASE2, ...NUMBER; a radio's
# buttons are BASE1, BASE2 too, but it has no NUMBER), or an atom box.
proc ::tandrel_typing::click {tkcanvas x y} {
    variable taken
    if {[catch {winfo toplevel $tkcanvas} mytoplevel]} {return}
    if {[winfo class $mytoplevel] ne "PatchWindow"} {return}
    set cx [$tkcanvas canvasx $x]
    set cy [$tkcanvas canvasy $y]
    set taken($mytoplevel) 0
    foreach item [$tkcanvas find overlapping $cx $cy $cx $cy] {
        foreach tag [$tkcanvas gettags $item] {
            if {[regexp {^(.*)(BASE1|BASE2|NUMBER)$} $tag -> id]
                && [llength [$tkcanvas find withtag ${id}NUMBER]]} {
                set taken($mytoplevel) 1
            }
        }
    }
    # an atom box's border is a line of six corners (an object's has four, a
    # message's seven); its inside is no item, so the click is tested against
    # the border's box
    foreach item [$tkcanvas find withtag atom] {
        if {[llength [$tkcanvas coords $item]] != 12} {continue}
        lassign [$tkcanvas bbox $item] x1 y1 x2 y2
        if {$cx >= $x1 && $cx <= $x2 && $cy >= $y1 && $cy <= $y2} {
            set taken($mytoplevel) 1
        }
    }
}

bind Canvas <KeyPress> {+::tandrel_typing::key %W %K %A %s}
bind PatchWindow <KeyPress> {+::tandrel_typing::key [tkcanvas_name %W] %K %A %s}
bind Canvas <ButtonPress-1> {+::tandrel_typing::click %W %x %y}
}
