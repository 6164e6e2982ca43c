"""`python3 -m ibpkit`: the command line."""

from .cli import main

raise SystemExit(main())
