#!/usr/bin/python3
"""Holds a name on the session bus and serves nothing under it, as a process that is not the program
would: fake_name_holder.py NAME."""
import sys

from fake_dbus import serve

serve(sys.argv[1], lambda bus: None)
