// Implementation lands with the glue.
