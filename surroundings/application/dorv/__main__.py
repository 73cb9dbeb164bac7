"""python -m dorv <command>: the same as dorv.manage. Django's auto-reloader
starts its child this way when the command was started with -m dorv.manage."""
from dorv.manage import main

main()
