// The page is not built in this copy of the program.
