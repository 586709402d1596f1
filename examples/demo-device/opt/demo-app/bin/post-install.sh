#!/bin/sh
# Run by the device after the files of the release are installed.
chmod 0755 /opt/demo-app/bin/demo-app
