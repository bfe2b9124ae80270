"""Command line: python -m velqo_schema check CAR_DIR [--rules RULES.toml]."""

import sys

from .cli import main

sys.exit(main())
