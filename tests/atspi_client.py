"""A screen reader's view of the editor, over AT-SPI.

Answers the "Open file" dialog as a screen-reader user would (types the path
into the file name field, presses Open), then finds a bit cell of the grid
by its name, reads its state, invokes its action, and waits for the
announcement of the change. Times a walk over every cell's name and state.

Usage: atspi_client.py FILE CELL_NAME
Prints what it did; exits non-zero, saying why, on any failure.
"""

import sys
import time

import pyatspi
from gi.repository import GLib

path, cell_name = sys.argv[1], sys.argv[2]


def fail(message):
    print(f"atspi: FAIL: {message}", flush=True)
    sys.exit(1)


def wait_for(what, find, seconds=90):
    # Long enough for a sanitized build on a busy machine; it ends as soon
    # as what is waited for is there.
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.2)
    fail(f"no {what} within {seconds} s")


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == "blockedit":
            return app
    return None


def descendant(root, matches, limit=20000):
    """The first node under root (breadth first) that matches."""
    queue = [root]
    seen = 0
    while queue and seen < limit:
        node = queue.pop(0)
        seen += 1
        try:
            if matches(node):
                return node
            queue.extend(child for child in node if child is not None)
        except GLib.GError:
            continue
    return None


def do_action(node, name):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            return action.doAction(i)
    fail(f"{node.name!r} has no action {name!r}")


app = wait_for("application named blockedit on the bus", application)
print("atspi: found the application", flush=True)

# The dialog: the file name field takes the path, Open accepts it.
dialog = wait_for("Open file dialog", lambda: descendant(
    app, lambda n: n.getRole() == pyatspi.ROLE_DIALOG and n.name == "Open file"))
field = wait_for("file name field", lambda: descendant(
    dialog, lambda n: n.getRole() == pyatspi.ROLE_TEXT
    and pyatspi.STATE_EDITABLE in n.getState().getStates()
    and pyatspi.STATE_SHOWING in n.getState().getStates()))
field.queryEditableText().setTextContents(path)
open_button = wait_for("Open button", lambda: descendant(
    dialog, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "Open"))
do_action(open_button, "Press")
print("atspi: answered the dialog", flush=True)

window = wait_for("MainWindow", lambda: descendant(
    app, lambda n: n.getRole() == pyatspi.ROLE_FRAME and n.name == "MainWindow"))
table = wait_for("grid of 40 blocks", lambda: descendant(
    window, lambda n: n.getRole() == pyatspi.ROLE_TABLE and n.childCount >= 40 * 74))

# Every cell's name and state, as a screen reader walking the grid reads them.
started = time.monotonic()
cells = {}
for child in table:
    cells[child.name] = child
    child.getState()
print(f"atspi: walked {len(cells)} cells' names and states in "
      f"{time.monotonic() - started:.2f} s", flush=True)

cell = cells.get(cell_name)
if cell is None:
    fail(f"no cell named {cell_name!r}")
if cell.getRole() != pyatspi.ROLE_CHECK_BOX:
    fail(f"{cell_name!r} is a {cell.getRoleName()}, not a check box")
# (Qt 5's bridge does not pass the checkable state on: the role says it.)
if pyatspi.STATE_CHECKED in cell.getState().getStates():
    fail(f"{cell_name!r} should not be ticked yet")

# Tick it through its action, and hear it change.
heard = []


def listen(event):
    if event.source is not None and event.source.name == cell_name and event.detail1 == 1:
        heard.append(event.type)
        pyatspi.Registry.stop()


pyatspi.Registry.registerEventListener(listen, "object:state-changed:checked")
GLib.timeout_add(200, lambda: do_action(cell, "Toggle") and False)
GLib.timeout_add(30000, lambda: pyatspi.Registry.stop() or False)
pyatspi.Registry.start()
if not heard:
    fail(f"no state-changed:checked for {cell_name!r} within 30 s")
if pyatspi.STATE_CHECKED not in cell.getState().getStates():
    fail(f"{cell_name!r} is not ticked after its action")
print(f"atspi: toggled {cell_name!r} and heard {heard[0]}", flush=True)
