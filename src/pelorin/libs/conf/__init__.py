"""Configuration plug-in library: the extended Device, Interface and Testbed classes created in place of the object-model bases."""
