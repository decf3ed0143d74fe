# packages: filled in below
