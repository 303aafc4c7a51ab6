"""Clean stages; stages.py holds the stages of every operating system, token packages their own."""
