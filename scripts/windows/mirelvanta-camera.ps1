<#
.SYNOPSIS
  Installs, verifies or removes the Mirelvanta Camera media source on 64-bit Windows 11.

.DESCRIPTION
  Run from an elevated 64-bit PowerShell. The steps are those of docs/windows.md:
    1. copy mirelvanta_vcam.dll to "<64-bit Program Files>\Mirelvanta Camera\"
    2. register its class machine-wide (REG_SZ path, ThreadingModel Both)
    3. create "%ProgramData%\Mirelvanta" readable by the frame server (LOCAL SERVICE) and writable only
       by the one user who runs the host
    4. set MIRELVANTA_VCAM_RING machine-wide to the ring file in that folder
  The frame server sees a new machine-wide variable only after Windows restarts.

  One camera ring serves one user per machine: the user named with -User.

  The Mirelvanta setup takes the same steps (docs/install.md says where the two differ). Over its
  installation this script only verifies: installing or uninstalling would undo the setup's own.

.EXAMPLE
  .\mirelvanta-camera.ps1 -Install -DllPath .\mirelvanta_vcam.dll -User 'CONTOSO\ada'
  .\mirelvanta-camera.ps1 -Verify -User 'CONTOSO\ada'
  .\mirelvanta-camera.ps1 -Uninstall
#>
[CmdletBinding(DefaultParameterSetName = 'Verify')]
param(
  [Parameter(ParameterSetName = 'Install', Mandatory = $true)] [switch] $Install,
  [Parameter(ParameterSetName = 'Install', Mandatory = $true)] [string] $DllPath,
  [Parameter(ParameterSetName = 'Install', Mandatory = $true)]
  [Parameter(ParameterSetName = 'Verify')] [string] $User,
  [Parameter(ParameterSetName = 'Verify')] [switch] $Verify,
  [Parameter(ParameterSetName = 'Uninstall', Mandatory = $true)] [switch] $Uninstall
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$ClassId = '{8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}'
$SetupEntry = 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirelvanta'
$ClassKey = "HKLM:\Software\Classes\CLSID\$ClassId"
$ServerKey = "$ClassKey\InprocServer32"
$RingVariable = 'MIRELVANTA_VCAM_RING'

function Fail([string] $Message) {
  Write-Error $Message -ErrorAction Continue
  exit 1
}

# --- preconditions: 64-bit Windows, a 64-bit shell (so Program Files and the registry are the 64-bit
# views the frame server uses), elevation ---
if (-not [Environment]::Is64BitOperatingSystem) { Fail 'Mirelvanta Camera needs 64-bit (x64) Windows.' }
# On ARM64 the frame server is an ARM64 process and cannot load the x64 DLL.
if ([Runtime.InteropServices.RuntimeInformation]::OSArchitecture -ne [Runtime.InteropServices.Architecture]::X64) {
  Fail 'Mirelvanta Camera needs 64-bit (x64) Windows.'
}
if (-not [Environment]::Is64BitProcess) { Fail 'Run this script from 64-bit PowerShell, not the 32-bit (x86) one.' }
$principal = [Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  Fail 'Run this script from an elevated PowerShell (Run as administrator).'
}

$ProgramFiles = $env:ProgramW6432
if ([string]::IsNullOrEmpty($ProgramFiles)) { $ProgramFiles = $env:ProgramFiles }
if ([string]::IsNullOrEmpty($ProgramFiles) -or [string]::IsNullOrEmpty($env:ProgramData)) {
  Fail 'ProgramW6432/ProgramFiles or ProgramData is not set.'
}
$InstallFolder = Join-Path $ProgramFiles 'Mirelvanta Camera'
$InstalledDll = Join-Path $InstallFolder 'mirelvanta_vcam.dll'
$RingFolder = Join-Path $env:ProgramData 'Mirelvanta'
$RingFile = Join-Path $RingFolder 'vcam-ring.bin'

# The account that runs the host, as a SID; an elevated session's own name would be the administrator's.
function Resolve-UserSid([string] $Name) {
  try {
    return ([Security.Principal.NTAccount]$Name).Translate([Security.Principal.SecurityIdentifier]).Value
  } catch {
    Fail "No such account: '$Name'. Name the user who runs Mirelvanta, e.g. 'COMPUTER\name' or 'DOMAIN\name'."
  }
}

function Test-Installation([string] $UserSid) {
  $ok = $true
  function Check([bool] $Passed, [string] $What) {
    if ($Passed) { Write-Host "OK    $What" } else { Write-Host "FAIL  $What"; Set-Variable ok $false -Scope 1 }
  }
  Check (Test-Path -LiteralPath $InstalledDll -PathType Leaf) "DLL at $InstalledDll"
  $registered = $null
  $threading = $null
  if (Test-Path -LiteralPath $ServerKey) {
    $key = Get-Item -LiteralPath $ServerKey
    if ($key.GetValueKind('') -eq [Microsoft.Win32.RegistryValueKind]::String) { $registered = $key.GetValue('') }
    $threading = $key.GetValue('ThreadingModel')
  }
  Check ($null -ne $registered -and $registered -ieq $InstalledDll) "class $ClassId registered (REG_SZ) to that path"
  Check ($threading -eq 'Both') 'ThreadingModel is Both'
  $ring = [Environment]::GetEnvironmentVariable($RingVariable, 'Machine')
  Check ($ring -eq $RingFile) "machine-wide $RingVariable is $RingFile"
  Check (Test-Path -LiteralPath $RingFolder -PathType Container) "ring folder $RingFolder"
  if (Test-Path -LiteralPath $RingFolder) {
    $acl = Get-Acl -LiteralPath $RingFolder
    $rules = $acl.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])
    Check ($acl.AreAccessRulesProtected) 'ring folder inherits no permissions'
    $localService = $rules | Where-Object { $_.IdentityReference.Value -eq 'S-1-5-19' -and
      ($_.FileSystemRights -band [Security.AccessControl.FileSystemRights]::Read) }
    Check ($null -ne $localService) 'LOCAL SERVICE (the frame server) may read the ring folder'
    if ($UserSid) {
      $writer = $rules | Where-Object { $_.IdentityReference.Value -eq $UserSid -and
        ($_.FileSystemRights -band [Security.AccessControl.FileSystemRights]::Write) }
      Check ($null -ne $writer) "the host's user ($UserSid) may write the ring folder"
    }
    $others = $rules | Where-Object {
      $_.AccessControlType -eq 'Allow' -and
      ($_.FileSystemRights -band [Security.AccessControl.FileSystemRights]::Write) -and
      @('S-1-5-18', 'S-1-5-32-544', $UserSid) -notcontains $_.IdentityReference.Value }
    Check ($null -eq $others) 'nobody else may write the ring folder'
  }
  if (Test-Path -LiteralPath "HKCU:\Software\Classes\CLSID\$ClassId") {
    Write-Host "NOTE  this account has an old per-user registration; the host removes it on its next start"
  }
  return $ok
}

if ($PSCmdlet.ParameterSetName -ne 'Verify' -and (Test-Path -LiteralPath $SetupEntry)) {
  Fail 'Mirelvanta is installed by its setup, which registers the camera itself. Uninstall it in Settings > Apps.'
}

switch ($PSCmdlet.ParameterSetName) {
  'Install' {
    $sid = Resolve-UserSid $User
    if (-not (Test-Path -LiteralPath $DllPath -PathType Leaf)) { Fail "No DLL at '$DllPath'." }

    # 1. the DLL
    New-Item -ItemType Directory -Force -Path $InstallFolder | Out-Null
    Copy-Item -LiteralPath $DllPath -Destination $InstalledDll -Force

    # 2. the machine-wide class: a plain REG_SZ of the full path, free-threaded and apartment-threaded
    New-Item -Force -Path $ServerKey | Out-Null
    New-ItemProperty -LiteralPath $ServerKey -Name '(default)' -PropertyType String -Value $InstalledDll -Force | Out-Null
    New-ItemProperty -LiteralPath $ServerKey -Name 'ThreadingModel' -PropertyType String -Value 'Both' -Force | Out-Null

    # 3. the ring folder: SYSTEM and Administrators full, the host's user modify, LOCAL SERVICE read
    New-Item -ItemType Directory -Force -Path $RingFolder | Out-Null
    & icacls.exe $RingFolder /inheritance:r /grant:r '*S-1-5-18:(OI)(CI)F' '*S-1-5-32-544:(OI)(CI)F' `
      "*${sid}:(OI)(CI)M" '*S-1-5-19:(OI)(CI)RX' | Out-Null
    if ($LASTEXITCODE -ne 0) { Fail "icacls could not set the permissions of $RingFolder." }

    # 4. the ring path, machine-wide (the host's user and the frame server both read it)
    [Environment]::SetEnvironmentVariable($RingVariable, $RingFile, 'Machine')

    if (-not (Test-Installation $sid)) { Fail 'The installation is incomplete (see FAIL above).' }
    Write-Host ''
    Write-Host 'Installed. Restart Windows now: the camera frame server, a service, reads machine-wide'
    Write-Host "variables only when Windows starts (restarting the service is not enough). Then $User signs in"
    Write-Host 'and starts Mirelvanta.'
  }
  'Verify' {
    $sid = if ($User) { Resolve-UserSid $User } else { $null }
    if (-not (Test-Installation $sid)) { exit 1 }
    $seen = [Environment]::GetEnvironmentVariable($RingVariable, 'Process')
    if ($seen -ne $RingFile) {
      Write-Host "NOTE  this session does not see $RingVariable yet: restart Windows (and sign in again)"
    }
  }
  'Uninstall' {
    [Environment]::SetEnvironmentVariable($RingVariable, $null, 'Machine')
    if (Test-Path -LiteralPath $ClassKey) { Remove-Item -LiteralPath $ClassKey -Recurse -Force }
    # The ring's user may write in its folder: nothing there is followed (Remove-Item -Recurse would
    # descend into a junction). The ring file by name, then the folder if it is empty.
    if (Test-Path -LiteralPath $RingFile -PathType Leaf) { Remove-Item -LiteralPath $RingFile -Force }
    if ((Test-Path -LiteralPath $RingFolder) -and -not (Get-ChildItem -LiteralPath $RingFolder -Force)) {
      Remove-Item -LiteralPath $RingFolder -Force
    }
    $held = $false
    if (Test-Path -LiteralPath $InstallFolder) {
      try { Remove-Item -LiteralPath $InstallFolder -Recurse -Force } catch { $held = $true }
    }
    if ($held) {
      Write-Host "The frame server still holds $InstalledDll. Restart Windows and run -Uninstall again to delete it."
      exit 1
    }
    Write-Host 'Uninstalled. Each user who ran Mirelvanta may still have an old per-user class key under'
    Write-Host "HKCU\Software\Classes\CLSID\$ClassId; the host removes it, or delete it by hand."
  }
}
