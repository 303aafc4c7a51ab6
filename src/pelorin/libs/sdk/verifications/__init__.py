"""SDK plug-in library: sample verifications built on the ops features."""
