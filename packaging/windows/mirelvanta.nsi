; The Windows installer of Mirelvanta: one per-machine, x64-only setup program made by makensis from
; the mingw build (packaging/windows/CMakeLists.txt passes the defines below).
;
;   VERSION          the product's version (1.2.3)
;   OUTFILE          the setup program to write
;   VCAM_DLL         the media source, mirelvanta_vcam.dll
;   LICENCES         a folder of licence texts, shipped as <install folder>\licences
;   PROGRAM_EXE      mirelvanta-app.exe, and WEBVIEW2_LOADER its WebView2Loader.dll (both optional:
;                    without the program the setup installs and registers the camera alone)
;
; Command line (all optional): /S silent; /D=<folder> the program's folder; /USER=<DOMAIN\name> the
; account that may write the camera's ring folder; /START start the program when done (the updater).
; The uninstaller: /S silent; /REMOVEUSERDATA also the current account's preferences, recovery files,
; logs and saved sign-in (never without being asked).
;
; The camera steps are those of scripts/windows/mirelvanta-camera.ps1; docs/install.md says where the
; two differ and why.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!ifndef VERSION | OUTFILE | VCAM_DLL | LICENCES
  !error "VERSION, OUTFILE, VCAM_DLL and LICENCES must be defined"
!endif

!define PRODUCT "Mirelvanta"
!define IDENTIFIER "com.mirelvanta.desktop"
!define EXE "mirelvanta-app.exe"
!define CLASS_ID "{8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}"
!define CLASS_KEY "Software\Classes\CLSID\${CLASS_ID}"
!define SCHEME_KEY "Software\Classes\${IDENTIFIER}"
!define CAMERA_FOLDER_NAME "Mirelvanta Camera"
!define RING_VARIABLE "MIRELVANTA_VCAM_RING"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
; SYSTEM and Administrators full control, the host's user modify, LOCAL SERVICE (the frame server) read
; and execute; protected, so nothing is inherited from ProgramData. As icacls /inheritance:r with F, M, RX.
!define RING_ACL_HEAD "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;"
!define RING_ACL_TAIL ")(A;OICI;0x1200a9;;;LS)"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var CameraDir      ; <ProgramW6432 or ProgramFiles>\Mirelvanta Camera, where the host looks for the DLL
Var RingDir        ; %ProgramData%\Mirelvanta
Var RingUser       ; DOMAIN\name of the account that may write the ring
Var RingSid        ; its SID, kept in the uninstall key for the next upgrade
Var PreviousDir    ; the folder of an installed version, run its uninstaller first

; Stops with a message (shown unless silent) and an exit code the caller can test.
!macro Fail CODE TEXT
  MessageBox MB_ICONSTOP|MB_OK "${TEXT}" /SD IDOK
  SetErrorLevel ${CODE}
  Quit
!macroend
!define Fail "!insertmacro Fail"

; The two folders by the host's own rules: Program Files through ProgramW6432, then ProgramFiles (a
; variable set but empty counts as unset), and the ring under ProgramData.
!macro LocateFolders UN
Function ${UN}LocateFolders
  ReadEnvStr $0 ProgramW6432
  ${If} $0 == ""
    ReadEnvStr $0 ProgramFiles
  ${EndIf}
  ReadEnvStr $1 ProgramData
  ${If} $0 == ""
  ${OrIf} $1 == ""
    ${Fail} 3 "ProgramW6432/ProgramFiles or ProgramData is not set."
  ${EndIf}
  StrCpy $CameraDir "$0\${CAMERA_FOLDER_NAME}"
  StrCpy $RingDir "$1\${PRODUCT}"
FunctionEnd
!macroend
!insertmacro LocateFolders ""
!insertmacro LocateFolders "un."

!macro RequireMachine
  ${IfNot} ${IsNativeAMD64}
    ${Fail} 4 "${PRODUCT} needs 64-bit (x64) Windows."
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    ; ERROR_ELEVATION_REQUIRED
    ${Fail} 740 "${PRODUCT} is installed for every user of this computer: run the setup as an administrator."
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
!macroend

Function .onInit
  !insertmacro RequireMachine
  Call LocateFolders
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/USER=" $RingUser
  ${If} ${Errors}
    StrCpy $RingUser ""
  ${EndIf}
  ; An installed version: its folder is kept, and so is the account it gave the ring to.
  ReadRegStr $PreviousDir HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $PreviousDir != ""
  ${AndIf} ${FileExists} "$PreviousDir\uninstall.exe"
    StrCpy $INSTDIR $PreviousDir
    ${If} $RingUser == ""
      ReadRegStr $RingSid HKLM "${UNINSTALL_KEY}" "CameraUserSid"
    ${EndIf}
  ${Else}
    StrCpy $PreviousDir ""
  ${EndIf}
FunctionEnd

; The person signed in to this session, as DOMAIN\name. With UAC the setup may run with another
; administrator's credentials; the session's user is still the one at the desktop who runs Mirelvanta.
Function SessionUser
  StrCpy $RingUser ""
  ; WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName (5) and WTSDomainName (7)
  System::Call 'wtsapi32::WTSQuerySessionInformationW(p 0, i -1, i 5, *p .r1, *i .r2) i .r3'
  ${If} $3 == 0
    Return
  ${EndIf}
  System::Call '*$1(&w256 .r4)'
  System::Call 'wtsapi32::WTSFreeMemory(p r1)'
  System::Call 'wtsapi32::WTSQuerySessionInformationW(p 0, i -1, i 7, *p .r1, *i .r2) i .r3'
  ${If} $3 == 0
    Return
  ${EndIf}
  System::Call '*$1(&w256 .r5)'
  System::Call 'wtsapi32::WTSFreeMemory(p r1)'
  ${If} $4 == ""
    Return
  ${EndIf}
  ${If} $5 == ""
    StrCpy $RingUser $4
  ${Else}
    StrCpy $RingUser "$5\$4"
  ${EndIf}
FunctionEnd

; $RingUser -> $RingSid, or a failure naming the account.
Function ResolveRingUser
  System::Alloc 68  ; SECURITY_MAX_SID_SIZE
  Pop $1
  System::Call 'advapi32::LookupAccountNameW(p 0, w "$RingUser", p r1, *i 68, w .r3, *i ${NSIS_MAX_STRLEN}, *i .r4) i .r5'
  ${If} $5 == 0
    System::Free $1
    ${Fail} 5 "No such account: '$RingUser'. Name the user who runs ${PRODUCT} with /USER=COMPUTER\name."
  ${EndIf}
  System::Call 'advapi32::ConvertSidToStringSidW(p r1, *p .r6) i .r5'
  System::Free $1
  ${If} $5 == 0
    ${Fail} 5 "Cannot read the account of '$RingUser'."
  ${EndIf}
  System::Call '*$6(&w256 .r7)'
  System::Call 'kernel32::LocalFree(p r6)'
  StrCpy $RingSid $7
FunctionEnd

; The ring folder with exactly the permissions above.
Function MakeRingFolder
  CreateDirectory $RingDir
  ${IfNot} ${FileExists} "$RingDir\*.*"
    ${Fail} 6 "Cannot create $RingDir."
  ${EndIf}
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${RING_ACL_HEAD}$RingSid${RING_ACL_TAIL}", i 1, *p .r1, p 0) i .r2'
  ${If} $2 == 0
    ${Fail} 6 "Cannot build the permissions of $RingDir for $RingSid."
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r3, *p .r4, *i .r5) i .r2'
  ; SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
  System::Call 'advapi32::SetNamedSecurityInfoW(w "$RingDir", i 1, i 0x80000004, p 0, p 0, p r4, p 0) i .r6'
  System::Call 'kernel32::LocalFree(p r1)'
  ${If} $6 != 0
    ${Fail} 6 "Cannot set the permissions of $RingDir (error $6)."
  ${EndIf}
FunctionEnd

; Waits (up to a minute) for a running copy of the program to end: the updater starts this setup
; and then quits, and Windows keeps a running program's file locked.
Function WaitForProgram
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    Return
  ${EndIf}
  StrCpy $0 0
  ${Do}
    ClearErrors
    FileOpen $1 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $1
      Return
    ${EndIf}
    IntOp $0 $0 + 1
    ${If} $0 > 120
      ${Fail} 7 "${PRODUCT} is still running. Quit it and run the setup again."
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

Section "${PRODUCT}"
  ${If} $RingSid == ""
    ${If} $RingUser == ""
      Call SessionUser
    ${EndIf}
    ${If} $RingUser == ""
      ${Fail} 5 "Cannot tell who is signed in. Name the user who runs ${PRODUCT} with /USER=COMPUTER\name."
    ${EndIf}
    Call ResolveRingUser
  ${EndIf}

  Call WaitForProgram
  ; A newer setup first runs the installed version's uninstaller, in place (it leaves the user's data).
  ${If} $PreviousDir != ""
    DetailPrint "Removing the installed version from $PreviousDir"
    ExecWait '"$PreviousDir\uninstall.exe" /S _?=$PreviousDir' $0
    ${If} $0 != 0
      ${Fail} 8 "The installed version could not be removed (its uninstaller ended with $0)."
    ${EndIf}
    Delete "$PreviousDir\uninstall.exe"
  ${EndIf}

  ; The program and what it ships.
  SetOutPath $INSTDIR
!ifdef PROGRAM_EXE
  File "/oname=${EXE}" "${PROGRAM_EXE}"
  File "/oname=WebView2Loader.dll" "${WEBVIEW2_LOADER}"
!endif
  SetOutPath "$INSTDIR\licences"
  File "${LICENCES}/*.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The media source where the host looks for it, and its class, machine-wide: a plain REG_SZ of the
  ; full path (the host accepts no REG_EXPAND_SZ), free- and apartment-threaded.
  SetOutPath $CameraDir
  File "/oname=mirelvanta_vcam.dll" "${VCAM_DLL}"
  WriteRegStr HKLM "${CLASS_KEY}\InprocServer32" "" "$CameraDir\mirelvanta_vcam.dll"
  WriteRegStr HKLM "${CLASS_KEY}\InprocServer32" "ThreadingModel" "Both"

  ; The ring: one folder the frame server reads and only the named user writes, named machine-wide.
  Call MakeRingFolder
  WriteRegStr HKLM "${ENVIRONMENT_KEY}" "${RING_VARIABLE}" "$RingDir\vcam-ring.bin"
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000

!ifdef PROGRAM_EXE
  ; Sign-in links, for every user.
  WriteRegStr HKLM "${SCHEME_KEY}" "" "URL:${PRODUCT}"
  WriteRegStr HKLM "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKLM "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKLM "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
!endif

  ; The entry in Apps.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "CameraUserSid" "$RingSid"
!ifdef PROGRAM_EXE
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
!endif
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The program needs the WebView2 Runtime; its absence is said, never a failed install.
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "The Microsoft Edge WebView2 Runtime is missing."
    MessageBox MB_ICONINFORMATION|MB_OK "${PRODUCT} is installed, but it needs the Microsoft Edge WebView2 Runtime, \
      which this computer does not have. Get the Evergreen Runtime from ${WEBVIEW2_URL} and install it \
      before you start ${PRODUCT}." /SD IDOK
  ${EndIf}

  DetailPrint "Restart Windows before the first use of ${CAMERA_FOLDER_NAME}: the camera's frame server \
    reads $RingDir only after a restart."
  ${If} $PreviousDir == ""
    SetRebootFlag true
  ${EndIf}

!ifdef PROGRAM_EXE
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/START" $R1
  ${IfNot} ${Errors}
    ; Through the shell, so that the program runs as the signed-in user, not elevated like this setup.
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
  ${EndIf}
!endif
SectionEnd

; A first install, or a DLL the frame server held at uninstall, wants a restart; offered, never forced
; (a silent run answers No).
Function .onInstSuccess
  ${If} ${RebootFlag}
    MessageBox MB_YESNO|MB_ICONQUESTION "Restart Windows now? ${CAMERA_FOLDER_NAME} works after a restart." /SD IDNO IDNO +2
    Reboot
  ${EndIf}
FunctionEnd

Function un.onUninstSuccess
  ${If} ${RebootFlag}
    MessageBox MB_YESNO|MB_ICONQUESTION "Restart Windows now to finish removing ${CAMERA_FOLDER_NAME}?" /SD IDNO IDNO +2
    Reboot
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro RequireMachine
  Call un.LocateFolders
FunctionEnd

Section "Uninstall"
  ; Everything the setup made, by name.
  DeleteRegValue HKLM "${ENVIRONMENT_KEY}" "${RING_VARIABLE}"
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  DeleteRegKey HKLM "${CLASS_KEY}"
  DeleteRegKey HKLM "${SCHEME_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The program registers the link scheme for its user too; that registration goes when it names this
  ; program (for the account running the uninstaller; the program makes it again if it is reinstalled).
  ReadRegStr $0 HKCU "${SCHEME_KEY}\shell\open\command" ""
  ${If} $0 == '"$INSTDIR\${EXE}" "%1"'
    DeleteRegKey HKCU "${SCHEME_KEY}"
  ${EndIf}

  ; The ring folder holds the ring file the host made. Its user may write there, so nothing in it is
  ; followed: the file by name, then the folder if it is empty.
  Delete "$RingDir\vcam-ring.bin"
  RMDir $RingDir
  ; The frame server may still hold the DLL: then it goes at the next restart.
  Delete /REBOOTOK "$CameraDir\mirelvanta_vcam.dll"
  RMDir /REBOOTOK $CameraDir

  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  Delete "$INSTDIR\uninstall.exe"
  RMDir $INSTDIR

  ; The user's own data stays unless asked for: preferences and recovery files (roaming), logs and the
  ; web view's data (local), of the account running the uninstaller.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEUSERDATA" $R1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove your ${PRODUCT} preferences, recovery files, logs and saved sign-in?" \
      /SD IDNO IDNO keep
  ${EndIf}
  ; rd /s removes a junction or link it meets without descending into it; this runs elevated in
  ; folders the user writes.
  SetShellVarContext current
  nsExec::Exec '"$SYSDIR\cmd.exe" /d /c rd /s /q "$APPDATA\${IDENTIFIER}"'
  Pop $0
  nsExec::Exec '"$SYSDIR\cmd.exe" /d /c rd /s /q "$LOCALAPPDATA\${IDENTIFIER}"'
  Pop $0
  SetShellVarContext all
  ; The saved sign-in: the Credential Manager entries "com.mirelvanta.desktop.Session:<origin>:<key>".
  System::Call 'advapi32::CredEnumerateW(w "${IDENTIFIER}.Session:*", i 0, *i .r1, *p .r2) i .r3'
  ${If} $3 != 0
    StrCpy $4 0
    ${DoWhile} $4 < $1
      IntOp $5 $4 * 8
      IntPtrOp $6 $2 + $5
      System::Call '*$6(p .r7)'
      ; CREDENTIALW: Flags, Type, TargetName
      System::Call '*$7(i .r8, i .r9, w .r0)'
      System::Call 'advapi32::CredDeleteW(w r0, i r9, i 0)'
      IntOp $4 $4 + 1
    ${Loop}
    System::Call 'advapi32::CredFree(p r2)'
  ${EndIf}
  keep:
SectionEnd
