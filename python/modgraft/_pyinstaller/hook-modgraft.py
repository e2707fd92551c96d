# PyInstaller hook of the modgraft package: libmodgraft imports modgraft._import_system
# from C when it sets up the import system, which no import statement shows.
hiddenimports = ["modgraft._import_system"]
