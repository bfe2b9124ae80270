"""Command line: python -m velqo conformance [options]."""

import sys

from velqo.cli import main

sys.exit(main())
